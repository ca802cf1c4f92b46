// The image side of the current frame: a colour and a gray copy of the frame's first 512 rows,
// the Doppler colour counts of a detection cycle, the vessel result for the display, and frame
// capture to numbered TIFF files. Fed row by row by the frame handler (or pixel by pixel
// through PutPixel, the same result); one instance.
//
// Images are width x height with index 0 the column and index 1 the row, in the order the
// pixels arrive.
#pragma once

#include "platform/AppFramework.h"

#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionIterator.h>
#include <itkRGBPixel.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class RunLog;
class CaptureWriter;
class FlowFrontEnd;

// Why captures failed. The first failure for a reason is one line on std::cerr; later ones are
// only counted, so that a full disk does not flood the console with a line per frame. Safe from
// any thread.
class CaptureFailures {
 public:
  void Add(const std::string& reason);
  // "Captures failed: <n> (<reason>)" per reason, in the order they first came.
  std::vector<std::string> Lines() const;

 private:
  static const size_t kMaxReasons = 32;  // beyond that, "other reasons"
  mutable std::mutex m_Mutex;
  std::vector<std::pair<std::string, long>> m_Reasons;
};
struct CaptureWriterDeleter {
  void operator()(CaptureWriter* writer) const;
};

typedef itk::Image<itk::RGBPixel<unsigned char>, 2> ColorImageType;
typedef itk::Image<unsigned char, 2> GrayImageType;

class FrameProcessor {
 public:
  FrameProcessor(int width, int height);

  // Starts a frame: rewinds the colour and gray cursors, clears the colour flag, keeps the time.
  void BeginFrame(CString acquisitionTime);
  // Stores the next pixel of the frame (straight into the image, no scratch pixel); once the
  // images are full only the colour test runs.
  inline void PutPixel(unsigned char red, unsigned char green, unsigned char blue);
  // Captures go to the log's run folder; temporary files that ended processes left there go.
  void SetRunLog(RunLog* log);
  void SetOutputImageCount(int count);

  // Doppler accumulation: adds the current frame's coloured pixels to the counts.
  void AccumulateDoppler();
  // Starts a new accumulation from zero and drops any vessel result.
  void ResetDoppler();
  // A cycle of true-colour frames (m_FlowCycle) goes through the flow front end
  // (processing/FlowFrontEnd.h): its frames are added there, and it lasts longer than ten.
  void AccumulateFlow();
  int CycleFrames() const;
  // While the front end is on: true-colour frames count as coloured only by its chroma test.
  void RetestColourFlag();
  // Finds vessel centres in the ten-frame counts; hands the largest one to the display and
  // writes binaryThreshold.tif, binaryMorphology.tif and markedVessels.tif into the working
  // folder. A failing filter is reported on std::cerr and leaves no result. rowsBelow, when
  // given, is the frame's part below the rows detection counts (RGB, the images' width,
  // belowRows rows): its coloured areas are counted and named in the count line when any.
  void DetectVessels(const unsigned char* rowsBelow = nullptr, int belowRows = 0);
  // The same pipeline; writeImages false leaves out the three files (for measurements),
  // throughFilters runs it through ITK's filters (the reference).
  void RunVesselPipeline(bool writeImages, bool throughFilters = false);
  // The pipeline's two forms: computed directly on the 0/1 mask, or through ITK's filters
  // (the reference, also taken for a mask of other values or overridden filters).
  void RunDirectPipeline(bool writeImages);
  void RunFilterPipeline(bool writeImages);
  // The count line, the centres of the largest regions and the hand-over to the display, from
  // labels ordered by size.
  void ReportAreasBelow();
  void ReportVessels(const unsigned int* labels, unsigned long regions);
  // While m_SaveFrames is set, writes the current frame to "<m_OutputFolder>/<n>.tif" with n
  // past every frame file already there and every number the folder's log.txt names; never
  // replaces a file and never leaves a partial one under a frame number. A number whose frame
  // was not stored gets a "<file> not stored: <reason>" record. A frame whose pixels were not
  // stored is not captured. When no number is left, capture stops and says so.
  void SaveFrame();
  // The records that open a capture (the first frame saved after capture was off), before its
  // first "writing" record: how gray frames are stored, "capture: gray frames stretched to
  // 0..255 (QUILLON_CAPTURE_GRAY=stretch)" or "capture: gray frames kept as shown
  // (QUILLON_CAPTURE_GRAY=keep)"; and the frames' spacing (LastFrameSpacing), "capture: 0.25 x
  // 0.25 mm per pixel" or "capture: spacing unknown", written again whenever it changes. The
  // export reads both back.
  void LogCaptureState();
  // Switches capture off with the console line that the folder's numbers are used up.
  void StopCapture(const std::string& folder);
  // From here on SaveFrame numbers, logs and copies the frame on the calling thread and a
  // writer thread stores it, so that the frame event does not wait for the disk. The queue
  // holds a few frames; a frame that finds it full is not stored, and is named in the log.
  void StartCaptureWriter();
  // Waits until every queued frame is stored or has failed, and logs what the writer reports;
  // then says on the console how many captures failed for each reason, if any did.
  void WaitForCaptures();
  // The end of a capture span (capture off, or the exit): once its frames are stored or have
  // failed, frame_events::CaptureSpanEnded.
  void EndCaptureSpan();
  // Writes the frame as capture stores it (colour, or gray stretched or kept) through libtiff;
  // false when the file was not written, m_WriteError saying why.
  bool WriteCaptureFile(const char* fileName);
  // The image writers: false (and, with reportErrors, the exception on std::cerr) when the file
  // was not written; m_WriteError says why in one line.
  bool WriteColorImage(const char* fileName, bool reportErrors = true);
  // Writes an 8-bit image stretched to 0..255.
  bool WriteGrayImage(GrayImageType* image, const char* fileName, bool reportErrors = true);
  // Writes an 8-bit image as it stands.
  bool WriteGrayFile(GrayImageType* image, const char* fileName, bool reportErrors = true);
  // True once PutPixel has filled the images since BeginFrame (the cursor, which only
  // BeginFrame and PutPixel move, stands at the end): the frame's pixels were transferred.
  bool FramePixelsStored() const { return m_NextPixel == 0; }
  // The frame event's whole-row form of PutPixel: where the next pixel goes (colour as red,
  // green, blue bytes; gray one byte), how many pixels the images still take, and, once the
  // caller has written them, PixelsPut moves the cursor on and raises the colour flag.
  unsigned char* NextColorBytes() const { return reinterpret_cast<unsigned char*>(m_ColorEnd + m_NextPixel); }
  unsigned char* NextGrayBytes() const { return m_GrayEnd + m_NextPixel; }
  std::ptrdiff_t PixelsToStore() const { return -m_NextPixel; }
  void PixelsPut(std::ptrdiff_t count, bool coloured) {
    m_NextPixel += count;
    if (coloured) m_FrameHasColor = true;
  }

  ColorImageType::Pointer m_ColorImage;
  itk::ImageRegionIterator<ColorImageType> m_ColorIterator;
  itk::ImageFileWriter<ColorImageType>::Pointer m_ColorWriter;
  GrayImageType::Pointer m_GrayImage;
  GrayImageType::Pointer m_DopplerImage;   // per pixel: accumulated frames in which it was coloured
  GrayImageType::Pointer m_BinaryImage;    // vessel mask: 1 where the count reached the threshold
  itk::ImageRegionIterator<GrayImageType> m_DopplerIterator;
  itk::ImageRegionIterator<GrayImageType> m_BinaryIterator;
  itk::ImageFileWriter<GrayImageType>::Pointer m_GrayWriter;
  itk::ImageRegion<2> m_Region;
  // PutPixel's write cursor: the next pixel's place counted from the images' ends, minus the pixel
  // count after BeginFrame, 0 once the images are full. The pixel's byte stores may alias any
  // member, so the cursor is read and written back for every pixel: one index for both images
  // costs one store per pixel where a pointer per image cost two.
  itk::RGBPixel<unsigned char>* m_ColorEnd;  // one past the colour image's last pixel
  unsigned char* m_GrayEnd;                  // one past the gray image's last pixel
  std::ptrdiff_t m_NextPixel;
  int m_DopplerFrameCount;    // frames accumulated since the last ResetDoppler
  bool m_DetectVessels;       // a detection cycle is accumulating
  bool m_FrameHasColor;       // the current frame holds a pixel whose R, G, B are not all equal
  bool m_VesselFound;         // a vessel centre waits for the display
  int m_VesselX;              // column of the largest vessel's centre
  int m_VesselY;              // row of that centre
  unsigned long m_VesselPixels = 0;  // pixels of the largest vessel's region
  unsigned long m_AreasBelow = 0;    // coloured areas below the counted rows, for the count line
  int m_BelowRows = 0;               // how many rows they were counted in
  bool m_FlowCycle = false;          // this cycle's frames go through the flow front end
  std::shared_ptr<FlowFrontEnd> m_FlowFrontEnd;  // made with the first such cycle
  const char* m_VesselKind = "";     // "artery" or "vein" for the marked vessel of such a cycle, else ""
  // The vessel report of a flow cycle: a line per vessel and the marked one's centre.
  void ReportFlowVessels(const unsigned int* labels, unsigned long regions);
  const char* m_OutputFolder; // the run folder (RunLog::m_FolderName), or ""
  std::string m_FileName;     // path of the frame file being written
  std::string m_WriteError;   // why the last image write failed, one line
  int m_OutputImageCount;     // number of the next frame file
  RunLog* m_RunLog;           // where captures are logged; null: not logged
  bool m_SaveFrames;          // capture every frame (the o key)
  bool m_CaptureOpen = false;        // the records that open a capture are written (SaveFrame)
  bool m_KeepGray = false;           // this capture stores gray frames unstretched (QUILLON_CAPTURE_GRAY=keep)
  double m_LoggedSpacing[2] = {-1.0, -1.0};  // mm per pixel in the last spacing record; 0 unknown
  CString m_AcquisitionTime;  // the scanner's acquisition time text of the current frame
  // The folder whose existing frame files SaveFrame has numbered past; rescanned when
  // m_OutputFolder changes or SetRunLog / SetOutputImageCount run.
  std::string m_NumberedFolder;
  bool m_FolderNumbered;
  std::shared_ptr<CaptureFailures> m_CaptureFailures = std::make_shared<CaptureFailures>();  // shared with the writer
  std::unique_ptr<CaptureWriter, CaptureWriterDeleter> m_CaptureWriter;  // the writer thread, once started
};

inline void FrameProcessor::PutPixel(unsigned char red, unsigned char green, unsigned char blue) {
  // Skipped once the frame is known to hold colour; two byte compares are fewer instructions
  // than combining the differences first.
  if (!m_FrameHasColor && (red != green || red != blue)) m_FrameHasColor = true;
  const std::ptrdiff_t next = m_NextPixel;
  if (next == 0) return;
  m_NextPixel = next + 1;
  itk::RGBPixel<unsigned char>& color = m_ColorEnd[next];
  color[0] = red;
  color[1] = green;
  color[2] = blue;
  m_GrayEnd[next] = static_cast<unsigned char>((red + green + blue) / 3);
}

// "ExceptionObject caught !" and the exception, on standard error.
void ReportImageException(const itk::ExceptionObject& error);

// The image stretched linearly so that its lowest value is 0 and its highest 255, pixel for
// pixel as ITK's RescaleIntensityImageFilter; stretched has the image's size.
void StretchGray(const GrayImageType* image, GrayImageType* stretched);

// Reads the output-image counter: one decimal number from 0 to 2147483647; 0 when missing,
// unreadable or out of that range.
// Says "loaded <n> from <path>" on the console.
int ReadCountFile(const char* path);
// Writes the counter (decimal, no line end) so that a crash never leaves the file empty or
// half-written: a temporary file in the same folder is renamed over it. False on failure.
bool WriteCountFile(const char* path, int count);

// Removes the temporary frame and counter files that ended processes left in folder
// (".capture-<pid>.tif", "outputImageCount.txt.<pid>.partial"); those of running processes stay.
void RemoveStaleCaptureFiles(const std::string& folder);


// The viewer's frame processor: made by MakeViewerObjects, used on the main thread.
extern FrameProcessor* frameProcessor;
// Makes the frame processor, then the run log (in that order), once; called early in main (or
// a tool's main), never before it. Both live until the process ends.
void MakeViewerObjects();
