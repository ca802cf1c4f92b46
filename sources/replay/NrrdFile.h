// NRRD sequence files (.nrrd, .seq.nrrd, .igs.nrrd with the data after the blank line that ends
// the header, .nhdr with it in the one file "data file:" names), in 3D Slicer's layout (frames
// along a list axis after three domain axes, their times as the list axis's index values):
//
//   NRRD0004
//   # (the writer's comment lines, e.g. where the format is described:)
//   # http://teem.sourceforge.net/nrrd/format.html
//   type: unsigned char
//   dimension: 5
//   space: left-posterior-superior
//   sizes: 3 640 480 1 300
//   space directions: none (0.2,0,0) (0,0.2,0) (0,0,1) none
//   kinds: vector domain domain domain list
//   labels: "" "" "" "" "frame"
//   endian: little
//   encoding: gzip
//   space origin: (0,0,0)
//   measurement frame: (1,0,0) (0,1,0) (0,0,1)
//   axis 4 index type:=numeric
//   axis 4 index values:=0 0.033 0.067 ...   (one time in seconds per frame)
//   DataNodeClassName:=vtkMRMLVectorVolumeNode
//                                            (a blank line, or "data file: seq.raw" in a .nhdr)
//   <3 x 640 x 480 x 300 bytes, gzip-compressed>
//
// and in PLUS's (kinds [vector] domain domain list, PLUS's per-frame keys as key:=value lines:
// Seq_Frame0000_Timestamp:=1234.567891, Seq_Frame0000_Status:=OK, "ultrasound image
// orientation:=MFA", "encoding: gz"). A leading vector or RGB-color axis holds RGB; two domain
// axes alone are one frame. Files whose list axis comes first (an older layout that interleaves
// the frames pixel by pixel) are refused; "line skip" and "byte skip" (-1: the data is the last
// bytes of the file) are honoured.
#pragma once

#include "sources/replay/Recording.h"
#include "sources/replay/SequenceFile.h"

#include <memory>
#include <string>

class NrrdFile {
 public:
  // A sequence file's name whose file starts with a NRRD magic (NRRD0001 .. NRRD0005).
  static bool Takes(const RecordingCandidate& candidate);
  // Reads and checks the header at path and the size of its data; false with the reason.
  static bool ReadHeader(const std::string& path, SequenceLayout* layout, std::string* reason);
  static std::unique_ptr<Recording> Open(const std::string& path, std::string* reason);
};
