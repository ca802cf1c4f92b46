// quillon_dicom_decode: every frame of a DICOM file decoded once, as the replay source reads them,
// timed as a whole command beside the field's own decoders (gdcmconv --raw of the same file).
// Prints the frame count, a checksum of the decoded frames and the peak resident memory.
#include "sources/dicom/DicomRecording.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return " unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillon_dicom_decode <DICOM file>" << std::endl;
    return 2;
  }
  std::string reason;
  std::unique_ptr<Recording> recording = OpenDicomRecording(argv[1], &reason);
  if (!recording) {
    std::cerr << argv[1] << ": " << reason << std::endl;
    return 1;
  }
  RecordedImage image;
  uint64_t sum = 0;
  for (long frame = 0; frame < recording->Frames(); ++frame) {
    if (!recording->Read(frame, &image, &reason)) {
      std::cerr << argv[1] << ": " << reason << std::endl;
      return 1;
    }
    for (unsigned char value : image.pixels) sum += value;
  }
  std::cout << recording->Frames() << " frames, checksum " << sum << ", peak resident" << PeakResident() << std::endl;
  return 0;
}
