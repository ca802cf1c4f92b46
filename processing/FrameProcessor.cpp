/*
 * Creates the viewer's global objects and sets up the frame images, which share one region, and
 * the cursor that pixel storage runs on. The constructor allocates the buffers before taking the
 * end pointers and iterators that refer to them. BeginFrame rewinds the cursor for each later
 * frame.
 */
#include "processing/FrameProcessor.h"
#include "platform/ItkThreads.h"
#include "base/RunLog.h"

FrameProcessor* frameProcessor = nullptr;

void MakeViewerObjects() {
  UseItkPlatformThreads();
  // The null tests make a repeated call keep the objects already made.
  if (!frameProcessor) frameProcessor = new FrameProcessor(512, 512);
  if (!runLog) runLog = new RunLog;
}

namespace {

const char emptyFolder[] = "";

template <typename TImage>
void AllocateOver(TImage* image, const itk::ImageRegion<2>& region) {
  // Allocate sizes the buffer from the regions, so they come first; it leaves the pixels
  // uninitialised.
  image->SetRegions(region);
  image->Allocate();
  const double origin[2] = {0.0, 0.0};
  const double spacing[2] = {1.0, 1.0};
  image->SetOrigin(origin);
  image->SetSpacing(spacing);
}

}  // namespace

FrameProcessor::FrameProcessor(int width, int height)
    : m_ColorImage(ColorImageType::New()),
      m_ColorWriter(itk::ImageFileWriter<ColorImageType>::New()),
      m_GrayImage(GrayImageType::New()),
      m_DopplerImage(GrayImageType::New()),
      m_BinaryImage(GrayImageType::New()),
      m_GrayWriter(itk::ImageFileWriter<GrayImageType>::New()) {
  itk::Index<2> start = {{0, 0}};
  itk::Size<2> size = {{static_cast<itk::SizeValueType>(width), static_cast<itk::SizeValueType>(height)}};
  m_Region.SetIndex(start);
  m_Region.SetSize(size);
  AllocateOver(m_ColorImage.GetPointer(), m_Region);
  AllocateOver(m_GrayImage.GetPointer(), m_Region);
  AllocateOver(m_DopplerImage.GetPointer(), m_Region);
  AllocateOver(m_BinaryImage.GetPointer(), m_Region);
  m_ColorIterator = itk::ImageRegionIterator<ColorImageType>(m_ColorImage, m_Region);
  const std::ptrdiff_t pixels = static_cast<std::ptrdiff_t>(m_Region.GetNumberOfPixels());
  m_ColorEnd = m_ColorImage->GetBufferPointer() + pixels;
  m_GrayEnd = m_GrayImage->GetBufferPointer() + pixels;
  // For 512 x 512 this is -262144, so m_ColorEnd[-262144] is the first pixel. Reallocating either
  // image would leave its end pointer dangling.
  m_NextPixel = -pixels;
  m_DopplerIterator = itk::ImageRegionIterator<GrayImageType>(m_DopplerImage, m_Region);
  m_BinaryIterator = itk::ImageRegionIterator<GrayImageType>(m_BinaryImage, m_Region);
  ResetDoppler();
  m_DetectVessels = false;
  m_FrameHasColor = false;
  m_OutputFolder = emptyFolder;
  m_OutputImageCount = 0;
  m_RunLog = nullptr;
  m_SaveFrames = false;
  m_AcquisitionTime = "";
  m_FolderNumbered = false;
}

void FrameProcessor::BeginFrame(CString acquisitionTime) {
  // Old pixels stay until overwritten, so after a short frame FramePixelsStored remains false.
  m_NextPixel = -static_cast<std::ptrdiff_t>(m_Region.GetNumberOfPixels());
  m_FrameHasColor = false;
  m_AcquisitionTime = acquisitionTime;
}

void FrameProcessor::SetRunLog(RunLog* log) {
  m_RunLog = log;
  // Borrows the string's buffer: log must be non-null, and m_FolderName must stay alive and
  // unchanged while this pointer is used.
  m_OutputFolder = log->m_FolderName.c_str();
  m_FolderNumbered = false;
  RemoveStaleCaptureFiles(log->m_FolderName);
}

void FrameProcessor::SetOutputImageCount(int count) {
  m_OutputImageCount = count;
  m_FolderNumbered = false;
}
