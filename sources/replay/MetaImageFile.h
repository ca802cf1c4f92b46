// MetaImage sequence files (.mha with the data after the header, .mhd with it in a file beside
// the header), as PLUS writes them ("sequence metafiles"): one text line per field, the frames
// along the last axis, PLUS's per-frame keys before ElementDataFile, which ends the header:
//
//   ObjectType = Image
//   NDims = 3
//   AnatomicalOrientation = RAI
//   BinaryData = True
//   BinaryDataByteOrderMSB = False
//   CenterOfRotation = 0 0 0
//   CompressedData = True
//   CompressedDataSize = 1183520
//   DimSize = 640 480 300
//   ElementNumberOfChannels = 1
//   ElementSpacing = 0.2 0.2 1
//   ElementType = MET_UCHAR
//   Offset = 0 0 0
//   TransformMatrix = 1 0 0 0 1 0 0 0 1
//   UltrasoundImageOrientation = MFA
//   UltrasoundImageType = BRIGHTNESS
//   Seq_Frame0000_FrameNumber = 1
//   Seq_Frame0000_ProbeToTrackerTransform = 0.99 0.01 0 12.5 -0.01 0.99 0 -3.25 0 0 1 40 0 0 0 1
//   Seq_Frame0000_ProbeToTrackerTransformStatus = OK
//   Seq_Frame0000_Timestamp = 1234.567891
//   Seq_Frame0000_ImageStatus = OK
//   Seq_Frame0001_...                       (the same keys for every frame)
//   ElementDataFile = LOCAL                 (or the name of the .raw file beside an .mhd)
//   <640 x 480 x 300 bytes, zlib-compressed when CompressedData = True>
//
// NDims 2 (DimSize W H) is one frame. 8-bit (MET_UCHAR) gray or RGB (ElementNumberOfChannels 3)
// frames play; a HeaderSize of -1 means the data is the last frames x W x H x C bytes of the file.
#pragma once

#include "sources/replay/Recording.h"
#include "sources/replay/SequenceFile.h"

#include <memory>
#include <string>

class MetaImageFile {
 public:
  // A sequence file's name whose first line is an ObjectType field.
  static bool Takes(const RecordingCandidate& candidate);
  // Reads and checks the header at path and the size of its data; false with the reason.
  static bool ReadHeader(const std::string& path, SequenceLayout* layout, std::string* reason);
  static std::unique_ptr<Recording> Open(const std::string& path, std::string* reason);
};
