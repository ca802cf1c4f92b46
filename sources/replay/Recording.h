// Recordings the replay source plays: sequence files (MetaImage .mha/.mhd, NRRD .nrrd/.nhdr),
// folders of numbered image files (a run folder's captures) and DICOM files, each format read by
// its own reader behind this interface.
//
// Frames are read when they are needed, never the whole recording at once: raw data at each
// frame's offset, compressed data decoded in order from the start of its stream.
#pragma once

#include "sources/ImageRect.h"

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// One recorded image: rows top-down (the first row on the transducer side), components
// interleaved (1 gray, 3 red, green, blue).
struct RecordedImage {
  std::vector<unsigned char> pixels;
  int width = 0;
  int height = 0;
  int components = 0;
};

class Recording {
 public:
  virtual ~Recording() = default;

  long Frames() const { return static_cast<long>(m_Seconds.size()); }
  // Reads frame (0 .. Frames() - 1); false with the reason when it cannot be read.
  virtual bool Read(long frame, RecordedImage* image, std::string* reason) = 0;

  // Recorded time of each frame in seconds (any origin), Frames() entries; m_Timed is false
  // when the recording holds no times (the entries are then 0).
  std::vector<double> m_Seconds;
  bool m_Timed = false;
  // The recorded time of each frame as "hh:mm:ss.mmm" when the recording keeps it as text (a run
  // folder's log); empty otherwise.
  std::vector<std::string> m_TimeTexts;
  // mm per column and per row as the recording gives them (MetaImage ElementSpacing, NRRD space
  // directions or spacings, a run folder's capture records, a DICOM file's ultrasound region); 0 where it gives none. Whether it
  // counts (1 x 1 does not) is the source's rule (FrameForm::GivenSpacing).
  double m_SpacingX = 0.0;
  double m_SpacingY = 0.0;
  // Where depth 0 lies on the image's rows (top-edge coordinates: row r's top edge at r; below 0
  // above the picture) when the recording says so (a DICOM region's reference pixel); NaN when
  // it does not.
  double m_DepthZeroRow = std::numeric_limits<double>::quiet_NaN();
  // What is played, for the console: e.g. "MetaImage, raw, 300 frames of 640 x 480 gray".
  std::string m_Description;
  // Where the scanner's picture lies within each frame when the recording says so (a DICOM
  // file's ultrasound region); empty otherwise.
  ImageRect m_ImageArea;
  // Palette of 8-bit frames whose values are indices (red, green, blue per entry, 256 entries);
  // empty for gray frames.
  std::vector<unsigned char> m_Palette;
  // Set by a player that reads on a thread of its own: true once it is asked to stop, so that a
  // Read that can take long (a decode that cannot be interrupted) gives up at once. Unset: never.
  std::function<bool()> m_Stopping;
};

// What the format table of Recording.cpp looks at to tell which reader takes a path.
struct RecordingCandidate {
  std::string path;
  bool folder = false;  // a folder; otherwise a regular file (nothing else is ever looked into)
  std::string start;    // the file's first bytes (up to 132); empty for a folder or an unreadable file
};

// True for a regular file that is none of the recordings OpenRecording reads (no sequence file
// name, no DICOM preamble): the replay source tries it as a video file.
bool IsOtherFile(const std::string& path);

// Opens a recording with the first reader of the format table that takes it (a run folder,
// MetaImage, NRRD, DICOM) and reads its first frame. nullptr, with the reason, when it cannot be
// played: a path that is neither a folder nor a regular file (a FIFO, a device, a socket) is
// refused as such.
std::unique_ptr<Recording> OpenRecording(const std::string& path, std::string* reason);

// Images larger than this on a side are refused (a frame buffer stays under 64 MB).
constexpr int kMaxRecordedSide = 4096;
// Recordings of more frames are refused, so that the tables kept per frame (times, play order)
// stay under about 100 MB whatever a header claims.
constexpr long kMaxRecordedFrames = 1L << 22;
