// Doppler accumulation: per pixel, in how many frames of a detection cycle it was coloured.
#include "processing/FrameProcessor.h"
#include "processing/FlowFrontEnd.h"

#include <algorithm>

// Both iterators advance in lockstep, so the two images must cover the same pixels in the same
// order. An empty region still counts as a frame, which lets the cycle move on.
void FrameProcessor::AccumulateDoppler() {
  m_ColorIterator.GoToBegin();
  m_DopplerIterator.GoToBegin();
  if (m_Region.GetNumberOfPixels() == 0) {
    ++m_DopplerFrameCount;
    return;
  }
  while (!m_ColorIterator.IsAtEnd()) {
    const itk::RGBPixel<unsigned char>& pixel = m_ColorIterator.Value();
    if (pixel[2] != pixel[1] || pixel[0] != pixel[2] || pixel[0] != pixel[1])
      m_DopplerIterator.Set(static_cast<unsigned char>(m_DopplerIterator.Get() + 1));
    ++m_ColorIterator;
    ++m_DopplerIterator;
  }
  ++m_DopplerFrameCount;
}

// Zeroing the frame count also makes the next AccumulateFlow call Begin, and clearing m_FlowCycle
// puts CycleFrames back to 10.
void FrameProcessor::ResetDoppler() {
  const size_t pixels = m_Region.GetNumberOfPixels();
  std::fill_n(m_DopplerImage->GetBufferPointer(), pixels, 0);
  std::fill_n(m_BinaryImage->GetBufferPointer(), pixels, 0);
  m_DopplerFrameCount = 0;
  m_FlowCycle = false;
  m_VesselKind = "";
  m_VesselFound = false;
  m_VesselX = 0;
  m_VesselY = 0;
}

void FrameProcessor::AccumulateFlow() {
  if (!m_FlowFrontEnd) m_FlowFrontEnd = std::make_shared<FlowFrontEnd>();
  const itk::Size<2> size = m_Region.GetSize();
  // Only a cycle's first frame sizes and clears the front end's planes; later frames must keep
  // that size.
  if (m_DopplerFrameCount == 0) m_FlowFrontEnd->Begin(static_cast<int>(size[0]), static_cast<int>(size[1]));
  m_FlowFrontEnd->Accumulate(reinterpret_cast<const unsigned char*>(m_ColorImage->GetBufferPointer()));
  ++m_DopplerFrameCount;
}

int FrameProcessor::CycleFrames() const {
  return m_FlowCycle ? FlowFrontEnd::kFrames : 10;
}

void FrameProcessor::RetestColourFlag() {
  // A set flag can only be cleared here: a frame whose chroma stays below kChroma in every pixel,
  // such as (120, 100, 90), becomes gray.
  if (m_FrameHasColor)
    m_FrameHasColor = FlowFrontEnd::AnyChroma(reinterpret_cast<const unsigned char*>(m_ColorImage->GetBufferPointer()),
                                              m_Region.GetNumberOfPixels());
}
