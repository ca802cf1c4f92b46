// Fixtures made by the field's own tools (GDCM's and DCMTK's command-line programs, ffmpeg), and
// their decodings read back as reference pixels.
#pragma once

#include "support/SequenceFixtures.h"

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
  const bool ok = RunTool("gdcmimg --size " + std::to_string(sequence.width) + "," + std::to_string(sequence.height) + "," +
                      std::to_string(sequence.Frames()) + " --spp " + std::to_string(sequence.components) + " -C " +
                      sopClass + " -i '" + path + ".raw' -o '" + path + "'", &output);
  std::remove((path + ".raw").c_str());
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
