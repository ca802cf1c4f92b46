// Fixtures made by the field's own tools (GDCM's and DCMTK's command-line programs, ffmpeg), and
// their decodings read back as reference pixels.
#pragma once

#include "support/SequenceFixtures.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace toolfixtures {

// Runs a shell command; its output (both streams) in *output. True when it exits 0.
inline bool RunTool(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  return status == 0;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A multi-frame ultrasound file of the disc sequence, uncompressed (explicit little endian),
// MONOCHROME2 or RGB, written by gdcmimg from the raw frames.
inline bool WriteDiscDicom(const fixtures::DiscSequence& sequence, const std::string& path,
                           const std::string& sopClass = "1.2.840.10008.5.1.4.1.1.3.1") {
  WriteBytes(path + ".raw", sequence.AllFrames());
  std::string output;
  // One frame as a two-dimensional image: single-frame classes take no frame count.
  const std::string frames = sequence.Frames() == 1 ? "" : "," + std::to_string(sequence.Frames());
  const bool ok = RunTool("gdcmimg --size " + std::to_string(sequence.width) + "," + std::to_string(sequence.height) +
                      frames + " --spp " + std::to_string(sequence.components) + " -C " +
                      sopClass + " -i '" + path + ".raw' -o '" + path + "'", &output);
  std::remove((path + ".raw").c_str());
  return ok;
}

// Gray frames of noise, a pattern of their own each (the same for the same arguments): what
// JPEG-LS codes sample by sample, not in runs.
inline std::vector<std::vector<unsigned char>> NoiseFrames(int width, int height, int frames) {
  std::vector<std::vector<unsigned char>> pixels(static_cast<size_t>(frames));
  uint32_t state = 12345;
  for (auto& frame : pixels) {
    frame.resize(static_cast<size_t>(width) * height);
    for (unsigned char& p : frame) {
      state = state * 1664525u + 1013904223u;
      p = static_cast<unsigned char>(state >> 24);
    }
  }
  return pixels;
}

// A multi-frame ultrasound file of those frames, JPEG-LS (gdcmconv --jpegls), a frame every
// 100 ms.
inline bool WriteNoiseJpegLs(const std::vector<std::vector<unsigned char>>& frames, int width, int height,
                             const std::string& path) {
  std::string raw;
  for (const auto& frame : frames) raw.append(frame.begin(), frame.end());
  WriteBytes(path + ".raw", raw);
  const bool ok = RunTool("gdcmimg --size " + std::to_string(width) + "," + std::to_string(height) + "," +
                          std::to_string(frames.size()) + " --spp 1 -C 1.2.840.10008.5.1.4.1.1.3.1 -i '" + path +
                          ".raw' -o '" + path + ".plain' && dcmodify -nb -i '(0018,1063)=100' '" + path +
                          ".plain' && gdcmconv --jpegls '" + path + ".plain' '" + path + "'");
  std::remove((path + ".raw").c_str());
  std::remove((path + ".plain").c_str());
  return ok;
}

// A copy of a DICOM file with dcmodify's changes (its -i/-m options) applied.
inline bool ModifiedCopy(const std::string& from, const std::string& to, const std::string& changes) {
  return RunTool("cp '" + from + "' '" + to + "' && dcmodify -nb " + changes + " '" + to + "'");
}

// Hex words of a 16-bit lookup table, as dcmodify takes OW values.
inline std::string LutWords(int (*entry)(int)) {
  std::string words;
  char word[8];
  for (int i = 0; i < 256; ++i) {
    snprintf(word, sizeof word, "%s%04x", i ? "\\" : "", entry(i) * 257);
    words += word;
  }
  return words;
}

// The palette the PALETTE COLOR fixtures carry.
inline int PaletteRed(int i) { return i; }
inline int PaletteGreen(int i) { return 255 - i; }
inline int PaletteBlue(int i) { return (2 * i) & 255; }

// Turns a MONOCHROME2 file into PALETTE COLOR with 16-bit red, green and blue tables.
inline bool MakePalette(const std::string& path) {
  return RunTool("dcmodify -nb -m '(0028,0004)=PALETTE COLOR' -i '(0028,1101)=256\\0\\16' -i '(0028,1102)=256\\0\\16' "
             "-i '(0028,1103)=256\\0\\16' -i '(0028,1201)=" + LutWords(&PaletteRed) + "' -i '(0028,1202)=" +
             LutWords(&PaletteGreen) + "' -i '(0028,1203)=" + LutWords(&PaletteBlue) + "' '" + path + "'");
}

// Where frame k's item of encapsulated pixel data (explicit little endian) begins its value;
// npos when there is no such item.
inline size_t FrameItem(const std::string& file, int k) {
  size_t at = file.rfind(std::string("\xE0\x7F\x10\x00OB", 6));
  if (at == std::string::npos) return at;
  at += 12;  // tag, value representation, 2 reserved bytes, undefined length
  for (int item = 0; item <= k + 1; ++item) {  // the basic offset table first
    if (at + 8 > file.size()) return std::string::npos;
    const uint32_t length = static_cast<unsigned char>(file[at + 4]) | static_cast<unsigned char>(file[at + 5]) << 8 |
                            static_cast<unsigned char>(file[at + 6]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(file[at + 7])) << 24;
    if (item == k + 1) return at + 8;
    at += 8 + length;
  }
  return std::string::npos;
}

// Frame k's JPEG-LS stream (of a file gdcmconv --jpegls wrote) cut about `kept` bytes into its
// scan data: its item shortened to an even length, no end-of-image marker, as a stream cut short
// and padded is left. CharLS decodes such a stream for seconds, whatever the frame's size, before
// it fails. False when the file has no such frame.
inline bool CutJpegLsFrame(std::string* file, int k, size_t kept = 8) {
  const size_t start = FrameItem(*file, k);
  if (start == std::string::npos) return false;
  const size_t scan = file->find("\xFF\xDA", start);
  if (scan == std::string::npos) return false;
  const size_t header = static_cast<unsigned char>((*file)[scan + 2]) << 8 | static_cast<unsigned char>((*file)[scan + 3]);
  const size_t length = static_cast<unsigned char>((*file)[start - 4]) | static_cast<unsigned char>((*file)[start - 3]) << 8 |
                        static_cast<unsigned char>((*file)[start - 2]) << 16 | static_cast<size_t>(static_cast<unsigned char>((*file)[start - 1])) << 24;
  const size_t cut = (scan + 2 + header + kept - start + 1) & ~static_cast<size_t>(1);
  if (cut >= length) return false;
  for (int i = 0; i < 4; ++i) (*file)[start - 4 + i] = static_cast<char>(cut >> (8 * i));
  file->erase(start + cut, length - cut);
  return true;
}

// A binary PGM (P5) or PPM (P6) image as written by dcmj2pnm or ffmpeg.
struct Pnm {
  int width = 0, height = 0, components = 0;
  std::vector<unsigned char> pixels;
};

inline bool ReadPnm(const std::string& path, Pnm* image) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maximum = 0;
  if (!(in >> magic >> image->width >> image->height >> maximum) || maximum != 255) return false;
  in.get();
  image->components = magic == "P5" ? 1 : magic == "P6" ? 3 : 0;
  if (!image->components) return false;
  image->pixels.resize(static_cast<size_t>(image->width) * image->height * image->components);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(image->pixels.data()), image->pixels.size()));
}

// Frame `frame` (from 0) of a DICOM file as dcmj2pnm decodes it.
inline bool DecodeWithDcmtk(const std::string& dicom, int frame, Pnm* image) {
  const std::string out = dicom + ".frame.pnm";
  const bool ok = RunTool("dcmj2pnm --frame " + std::to_string(frame + 1) + " '" + dicom + "' '" + out + "'") &&
                  ReadPnm(out, image);
  std::remove(out.c_str());
  return ok;
}

// Frame `frame` (from 0) of a DICOM file as GDCM decodes it: `gdcmconv --raw`, then the pixel
// data's bytes by `gdcmraw`.
inline bool DecodeWithGdcm(const std::string& dicom, int frame, size_t frameBytes, std::vector<unsigned char>* pixels) {
  const std::string raw = dicom + ".raw.dcm", data = dicom + ".pixels";
  const bool ok = RunTool("gdcmconv --raw '" + dicom + "' '" + raw + "' && gdcmraw -i '" + raw + "' -o '" + data + "'");
  std::ifstream in(data, std::ios::binary);
  pixels->assign(frameBytes, 0);
  const bool read = ok && in.seekg(static_cast<std::streamoff>(frameBytes * frame)) &&
                    in.read(reinterpret_cast<char*>(pixels->data()), static_cast<std::streamsize>(frameBytes));
  std::remove(raw.c_str());
  std::remove(data.c_str());
  return read;
}

}  // namespace toolfixtures
