// Vessel detection: the ten-frame colour counts become a mask, cleaned by erosion and a larger
// dilation; the connected regions, ordered by size, give the vessel centres, and the centre of
// the largest becomes the display's mark.
#include "processing/FrameProcessor.h"
#include "processing/BinaryMorphology.h"
#include "processing/FlowFrontEnd.h"
#include "base/FrameEvents.h"
#include "base/FrameSpacing.h"
#include "base/OperatorLine.h"
#include "base/RunLog.h"

#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkRelabelComponentImageFilter.h>
#include <itkRescaleIntensityImageFilter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <iostream>
#include <typeinfo>
#include <vector>

namespace {

// A pixel belongs to a vessel when it was coloured in at least this many frames of the ten.
const unsigned char kVesselCount = 8;
// Radii of the cleaning balls, pixels: the erosion drops specks, the dilation joins and grows.
const unsigned long kErodeRadius = 1;
const unsigned long kDilateRadius = 6;
// Centres are printed for this many of the largest regions.
const unsigned long kReportedRegions = 2;

// Labels are wider than the 8-bit images: a mask may hold more than 255 regions.
typedef itk::Image<unsigned int, 2> LabelImageType;
typedef itk::BinaryBallStructuringElement<unsigned char, 2> BallType;
typedef itk::BinaryErodeImageFilter<GrayImageType, GrayImageType, BallType> ErodeType;
typedef itk::BinaryDilateImageFilter<GrayImageType, GrayImageType, BallType> DilateType;
typedef itk::ConnectedComponentImageFilter<GrayImageType, LabelImageType> LabelType;
typedef itk::RelabelComponentImageFilter<LabelImageType, LabelImageType> RelabelType;
typedef itk::RescaleIntensityImageFilter<LabelImageType, GrayImageType> LabelRescaleType;

BallType Ball(unsigned long radius) {
  BallType ball;
  ball.SetRadius(radius);
  ball.CreateStructuringElement();
  return ball;
}

}  // namespace

namespace {
BallType Ball(unsigned long radius);
}

void FrameProcessor::DetectVessels(const unsigned char* rowsBelow, int belowRows) {
  // A flow cycle's counts are the front end's flow; the pipeline's threshold keeps them as they are.
  if (m_FlowCycle && m_FlowFrontEnd) m_FlowFrontEnd->WriteCounts(m_DopplerImage->GetBufferPointer());
  m_AreasBelow = 0;
  m_BelowRows = belowRows;
  const int width = static_cast<int>(m_Region.GetSize()[0]);
  if (rowsBelow && belowRows > 0 && width > 0) {
    // The last frame's coloured pixels there, cleaned of specks by the pipeline's erosion.
    const size_t pixels = static_cast<size_t>(width) * belowRows;
    std::vector<unsigned char> coloured(pixels), eroded(pixels);
    for (size_t i = 0; i < pixels; ++i) {
      const unsigned char* p = rowsBelow + 3 * i;
      coloured[i] = p[0] != p[1] || p[0] != p[2];
    }
    morphology::Kernel erode;
    if (morphology::KernelOf(Ball(kErodeRadius), &erode)) {
      morphology::Erode(coloured.data(), eroded.data(), width, belowRows, erode);
      std::vector<unsigned int> labels(pixels);
      m_AreasBelow = morphology::LabelBySize(eroded.data(), labels.data(), width, belowRows);
    }
  }
  RunVesselPipeline(true);
  m_AreasBelow = 0;
}

namespace {

// True when an ITK object factory overrides one of the pipeline's filters (a site's own
// implementation, a test's failing one): the pipeline then runs through ITK so that the
// override takes effect.
bool FiltersOverridden() {
  const char* names[] = {typeid(ErodeType).name(), typeid(DilateType).name(), typeid(LabelType).name(),
                         typeid(RelabelType).name()};
  for (itk::ObjectFactoryBase* factory : itk::ObjectFactoryBase::GetRegisteredFactories())
    for (const std::string& overridden : factory->GetClassOverrideNames())
      for (const char* name : names)
        if (overridden == name) return true;
  return false;
}

// The two balls as kernel rows, built once from ITK's own structuring elements.
struct Kernels {
  morphology::Kernel erode, dilate;
  bool usable;
  Kernels() {
    usable = morphology::KernelOf(Ball(kErodeRadius), &erode) && morphology::KernelOf(Ball(kDilateRadius), &dilate);
  }
};

const Kernels& BallKernels() {
  static const Kernels kernels;
  return kernels;
}

}  // namespace

void FrameProcessor::RunVesselPipeline(bool writeImages, bool throughFilters) {
  const size_t pixels = m_Region.GetNumberOfPixels();
  const unsigned char* counts = m_DopplerImage->GetBufferPointer();
  unsigned char* mask = m_BinaryImage->GetBufferPointer();
  bool binary = true;  // the mask holds only 0 and 1 (always, after ResetDoppler)
  for (size_t i = 0; i < pixels; ++i) {
    if (counts[i] >= kVesselCount) mask[i] = 1;
    binary &= mask[i] <= 1;
  }
  if (writeImages) WriteGrayImage(m_BinaryImage, "binaryThreshold.tif");

  const itk::Size<2> size = m_Region.GetSize();
  if (!throughFilters && binary && BallKernels().usable && size[0] < 65536 && !FiltersOverridden())
    RunDirectPipeline(writeImages);
  else
    RunFilterPipeline(writeImages);
}

void FrameProcessor::RunDirectPipeline(bool writeImages) {
  try {
    const itk::Size<2> size = m_Region.GetSize();
    const int width = static_cast<int>(size[0]), height = static_cast<int>(size[1]);
    const size_t pixels = m_Region.GetNumberOfPixels();
    std::vector<unsigned char> eroded(pixels);
    morphology::Erode(m_BinaryImage->GetBufferPointer(), eroded.data(), width, height, BallKernels().erode);
    GrayImageType::Pointer dilated = GrayImageType::New();
    dilated->SetRegions(m_Region);
    dilated->Allocate();
    morphology::Dilate(eroded.data(), dilated->GetBufferPointer(), width, height, BallKernels().dilate);
    if (writeImages) WriteGrayImage(dilated, "binaryMorphology.tif");

    std::vector<unsigned int> labels(pixels);
    const unsigned long regions = morphology::LabelBySize(dilated->GetBufferPointer(), labels.data(), width, height);
    ReportVessels(labels.data(), regions);
    if (regions == 0 || !writeImages) return;

    // Labels 0..N stretched to 0..255 (the lowest label present to 0).
    const bool background = std::find(labels.begin(), labels.end(), 0u) != labels.end();
    const std::vector<uint8_t> stretch = morphology::StretchTable(background ? 0 : 1, regions);
    unsigned char* marked = dilated->GetBufferPointer();
    const unsigned int lowest = background ? 0 : 1;
    for (size_t i = 0; i < pixels; ++i) marked[i] = stretch[labels[i] - lowest];
    WriteGrayFile(dilated, "markedVessels.tif");
  } catch (const std::exception& error) {
    std::cerr << "Vessel detection failed: " << error.what() << std::endl;
  }
}

// Coloured areas of the frame below the rows detection counts: a line of its own after the
// count, so that the count line stays as it always was.
void FrameProcessor::ReportAreasBelow() {
  if (m_AreasBelow == 0) return;
  const int first = static_cast<int>(m_Region.GetSize()[1]);
  OperatorSay(std::to_string(m_AreasBelow) + " more coloured area" + (m_AreasBelow == 1 ? " lies" : "s lie") +
              " below the rows detection counts (rows " + std::to_string(first) + "-" +
              std::to_string(first + m_BelowRows - 1) + ")");
}

void FrameProcessor::ReportVessels(const unsigned int* labelOf, unsigned long regions) {
  const unsigned int* const labels = labelOf;
  OperatorSay("Number of vessels found = " + std::to_string(regions));
  ReportAreasBelow();
  if (regions == 0) {
    if (m_RunLog) m_RunLog->WriteRecord("detection: 0 vessels");
    return;
  }

  // Column and row sums and pixel counts of the largest regions, labels 1..kept.
  const unsigned long kept = std::min(regions, kReportedRegions);
  std::vector<uint64_t> columnSum(kept + 1), rowSum(kept + 1), pixels(kept + 1);
  const itk::Size<2> size = m_Region.GetSize();
  for (uint64_t row = 0; row < size[1]; ++row) {
    for (uint64_t column = 0; column < size[0]; ++column) {
      const unsigned int region = *labelOf++;
      if (region < 1 || region > kept) continue;
      columnSum[region] += column;
      rowSum[region] += row;
      ++pixels[region];
    }
  }
  for (unsigned long k = 1; k <= kept; ++k)
    OperatorSay("Cluster " + std::to_string(k) + " center = (" + std::to_string(columnSum[k] / pixels[k]) + ", " +
                std::to_string(rowSum[k] / pixels[k]) + ")");
  // The largest region in mm when the frames' spacing is known: its centre row's depth (the
  // middle of the row) and the diameter of a disc of its area.
  const FrameSpacing spacing = LastFrameSpacing();
  // "detection: 2 vessels, largest centred at column 250, row 208 (buffer pixels), 12.0 mm deep,
  // 2.6 mm across; vessel mark placed there" (a flow cycle may place it on another vessel, said
  // in a record of its own)
  char record[256];
  int used = snprintf(record, sizeof record, "detection: %lu vessel%s, largest centred at column %llu, row %llu (buffer pixels)",
                      regions, regions == 1 ? "" : "s", static_cast<unsigned long long>(columnSum[1] / pixels[1]),
                      static_cast<unsigned long long>(rowSum[1] / pixels[1]));
  if (spacing.Known()) {
    const double depth = (static_cast<double>(rowSum[1]) / pixels[1] + 0.5) * spacing.y;
    const double diameter = 2.0 * std::sqrt(pixels[1] * spacing.x * spacing.y / 3.14159265358979323846);
    char line[128];
    snprintf(line, sizeof line, "Largest vessel: %.1f mm deep, %.1f mm across (a disc of its area)", depth, diameter);
    OperatorSay(line);
    used += snprintf(record + used, sizeof record - used, ", %.1f mm deep, %.1f mm across", depth, diameter);
  } else {
    used += snprintf(record + used, sizeof record - used, ", spacing unknown");
  }
  snprintf(record + used, sizeof record - used, "; vessel mark placed there");
  if (m_RunLog) m_RunLog->WriteRecord(record);
  m_VesselX = static_cast<int>(columnSum[1] / pixels[1]);
  m_VesselY = static_cast<int>(rowSum[1] / pixels[1]);
  m_VesselPixels = static_cast<unsigned long>(pixels[1]);
  m_VesselFound = true;
  if (m_FlowCycle && m_FlowFrontEnd) ReportFlowVessels(labels, regions);

  // The marked vessel for the record: the largest's figures as logged, or those of the vessel a
  // flow cycle moved the mark to.
  VesselMeasurement measured;
  measured.vessels = regions;
  measured.column = m_VesselX;
  measured.row = m_VesselY;
  measured.spacing = spacing;
  measured.kind = m_VesselKind;
  measured.acquisitionTime = m_AcquisitionTime;
  measured.capturing = m_SaveFrames && FramePixelsStored();
  if (spacing.Known()) {
    const bool moved = m_VesselPixels != pixels[1] || m_VesselX != static_cast<int>(columnSum[1] / pixels[1]);
    const double row = moved ? m_VesselY : static_cast<double>(rowSum[1]) / pixels[1];
    measured.depthMm = (row + 0.5) * spacing.y;
    measured.diameterMm = 2.0 * std::sqrt(m_VesselPixels * spacing.x * spacing.y / 3.14159265358979323846);
  }
  frame_events::VesselMeasured(measured);
}

void FrameProcessor::ReportFlowVessels(const unsigned int* labels, unsigned long regions) {
  const FrameSpacing spacing = LastFrameSpacing();
  size_t marked = 0;
  const std::vector<FlowFrontEnd::Vessel> vessels =
      m_FlowFrontEnd->Classify(labels, regions, spacing.Known() ? spacing.x : 0, spacing.Known() ? spacing.y : 0, &marked);
  if (vessels.empty()) return;
  const FlowFrontEnd::Vessel& vessel = vessels[marked];
  m_VesselKind = vessel.artery ? "artery" : "vein";
  if (marked == 0) return;
  const std::string line = "Flow: the mark goes to vessel " + std::to_string(marked + 1) + ", the largest " + m_VesselKind;
  OperatorSay(line);
  if (m_RunLog) m_RunLog->WriteRecord("detection: " + line);
  m_VesselX = static_cast<int>(vessel.column);
  m_VesselY = static_cast<int>(vessel.row);
  unsigned long pixels = 0;
  for (size_t i = 0; i < m_Region.GetNumberOfPixels(); ++i) pixels += labels[i] == static_cast<unsigned int>(vessel.label);
  m_VesselPixels = pixels;
}

// The pipeline as ITK's filters, the reference of the direct one.
void FrameProcessor::RunFilterPipeline(bool writeImages) {
  // Filters run per detection; one that throws (e.g. out of memory) ends the run without a
  // result, and the next cycle starts afresh.
  try {
    ErodeType::Pointer erode = ErodeType::New();
    erode->SetKernel(Ball(kErodeRadius));
    erode->SetErodeValue(1);
    erode->SetInput(m_BinaryImage);
    erode->Update();

    DilateType::Pointer dilate = DilateType::New();
    dilate->SetKernel(Ball(kDilateRadius));
    dilate->SetDilateValue(1);
    dilate->SetInput(erode->GetOutput());
    dilate->Update();
    if (writeImages) WriteGrayImage(dilate->GetOutput(), "binaryMorphology.tif");

    LabelType::Pointer label = LabelType::New();
    label->SetInput(dilate->GetOutput());
    label->Update();

    RelabelType::Pointer relabel = RelabelType::New();
    relabel->InPlaceOn();
    relabel->SetInput(label->GetOutput());
    relabel->Update();

    const unsigned long regions = relabel->GetNumberOfObjects();
    ReportVessels(relabel->GetOutput()->GetBufferPointer(), regions);
    if (regions == 0) return;

    if (writeImages) {
      // Labels 0..N stretched to 0..255 into an 8-bit image for the gray writer.
      LabelRescaleType::Pointer rescale = LabelRescaleType::New();
      rescale->SetOutputMinimum(0);
      rescale->SetOutputMaximum(255);
      rescale->SetInput(relabel->GetOutput());
      rescale->Update();
      WriteGrayFile(rescale->GetOutput(), "markedVessels.tif");
    }
  } catch (const itk::ExceptionObject& error) {
    ReportImageException(error);
  } catch (const std::exception& error) {
    std::cerr << "Vessel detection failed: " << error.what() << std::endl;
  }
}
