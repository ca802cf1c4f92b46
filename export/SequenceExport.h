// Export of a run folder's captures as one sequence file: 3D Slicer's volume sequence NRRD
// (.seq.nrrd, with the Seq_Frame keys PLUS reads too) or PLUS's sequence metafile (.mha).
#pragma once

#include "sources/replay/Recording.h"

#include <iosfwd>
#include <string>
#include <vector>

// Writes a sequence: the header, then the frames one after another, never more than one frame
// in memory.
class SequenceWriter {
 public:
  enum class Format { kNrrd, kMetaImage };
  // The format the output's name asks for; false for other names.
  static bool FormatFor(const std::string& output, Format* format);

  // Writes the header to fd for frames of width x height x components (1 gray, 3 RGB) at seconds
  // (from the first frame), numbered as given, spacingX x spacingY mm per pixel (0: unknown,
  // written as 1), gray frames stored as gray says ("stretch" or "keep", the header field
  // "capture gray" / CaptureGray). False with errno set when the write fails.
  bool Begin(int fd, Format format, int width, int height, int components, const std::vector<double>& seconds,
             const std::vector<long>& numbers, double spacingX = 0.0, double spacingY = 0.0,
             const std::string& gray = "stretch");
  // Appends one frame of the sequence's size; gray frames of an RGB sequence become RGB.
  bool Append(const RecordedImage& image);

  static std::string Header(Format format, int width, int height, int components, const std::vector<double>& seconds,
                            const std::vector<long>& numbers, double spacingX = 0.0, double spacingY = 0.0,
                            const std::string& gray = "stretch");

 private:
  int m_Fd = -1;
  int m_Width = 0;
  int m_Height = 0;
  int m_Components = 0;
  std::vector<unsigned char> m_Expanded;
};

struct ExportRequest {
  std::string folder;
  std::string output;
  long first = -1;  // capture numbers to export, -1: no bound
  long last = -1;
};

// Exports the captures; messages go to out (the result) and err (problems, frames without a
// record, an unknown or changing spacing, the progress line when progress is set). The output is
// written under a unique temporary name beside it ("<output>.partial-XXXXXX"), held locked while
// written, renamed when complete and removed on failure; such files of the same output that no
// export holds (left by a killed one) are removed first and named on err. 0 on success, 1 on
// failure.
int ExportCaptures(const ExportRequest& request, std::ostream& out, std::ostream& err, bool progress);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file of an export under way before the
// process ends by the signal. For the export tool's main.
void RemoveExportTemporaryOnSignals();
