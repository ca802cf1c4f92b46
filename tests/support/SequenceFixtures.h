// Small recorded sequences the tests write themselves: a disc that moves from frame to frame,
// stored in each file layout the replay source plays (and in ones it refuses), with headers
// written here by hand as PLUS and 3D Slicer write them.
#pragma once

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fixtures {

struct DiscSequence {
  int width = 64;
  int height = 48;
  int components = 1;  // 1 gray (a white disc on black), 3 RGB (a red disc on dark blue)
  std::vector<double> seconds = {10.0, 10.5, 11.5, 12.0};
  std::vector<std::string> status;  // per frame; empty: no status keys
  double radius = 6.0;

  int Frames() const { return static_cast<int>(seconds.size()); }
  // The disc's centre in frame k (image column, image row).
  double CentreX(int k) const { return 12.0 + 12.0 * k * 4.0 / Frames(); }
  double CentreY(int k) const { return 10.0 + 9.0 * k * 4.0 / Frames(); }

  std::vector<unsigned char> Frame(int k) const {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * components);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const bool inside = std::hypot(x - CentreX(k), y - CentreY(k)) <= radius;
        unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * components];
        if (components == 1) {
          p[0] = inside ? 255 : 0;
        } else {
          p[0] = inside ? 255 : 0;
          p[1] = 0;
          p[2] = inside ? 0 : 60;
        }
      }
    return pixels;
  }
  std::string AllFrames() const {
    std::string data;
    for (int k = 0; k < Frames(); ++k) {
      const std::vector<unsigned char> f = Frame(k);
      data.append(f.begin(), f.end());
    }
    return data;
  }
};

enum class Layout {
  kMhaRaw,            // PLUS sequence metafile, data after the header
  kMhaZlib,           // the same, CompressedData with CompressedDataSize
  kMhdRaw,            // header .mhd, data in a .raw file beside it
  kPlusNrrd,          // PLUS's NRRD: kinds [vector] domain domain list, Seq_Frame keys
  kPlusNrrdGzip,
  kSlicerSeqNrrd,     // Slicer's current layout: [vector] domain domain domain list, axis 3 index values
  kSlicerSeqNrrdGzip,
  kNhdr,              // Slicer's layout, header .nhdr, data in a .raw file beside it
  kListFirst,         // Slicer's older layout (gray only): the list axis first, frames interleaved per pixel
};

inline std::string Number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

inline std::string Compress(const std::string& data, bool gzip) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the sequence at path in the layout (a .mhd or .nhdr also writes path + ".raw").
inline void Write(const DiscSequence& s, Layout layout, const std::string& path) {
  const bool rgb = s.components == 3;
  const int n = s.Frames();
  std::ostringstream h;
  std::string data = s.AllFrames();
  switch (layout) {
    case Layout::kMhaRaw:
    case Layout::kMhaZlib:
    case Layout::kMhdRaw: {
      const bool zlib = layout == Layout::kMhaZlib;
      if (zlib) data = Compress(data, false);
      h << "ObjectType = Image\nNDims = 3\nAnatomicalOrientation = RAI\nBinaryData = True\n"
        << "BinaryDataByteOrderMSB = False\nCenterOfRotation = 0 0 0\n"
        << "CompressedData = " << (zlib ? "True" : "False") << "\n";
      if (zlib) h << "CompressedDataSize = " << data.size() << "\n";
      h << "DimSize = " << s.width << ' ' << s.height << ' ' << n << "\n"
        << "ElementNumberOfChannels = " << s.components << "\nElementSpacing = 0.2 0.2 1\nOffset = 0 0 0\n"
        << "TransformMatrix = 1 0 0 0 1 0 0 0 1\nUltrasoundImageOrientation = MF\n"
        << "UltrasoundImageType = " << (rgb ? "RGB_COLOR" : "BRIGHTNESS") << "\nElementType = MET_UCHAR\n";
      for (int k = 0; k < n; ++k) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "Seq_Frame%04d_", k);
        h << prefix << "FrameNumber = " << k << "\n" << prefix << "Timestamp = " << Number(s.seconds[k]) << "\n";
        if (!s.status.empty()) h << prefix << "ImageStatus = " << s.status[k] << "\n";
      }
      if (layout == Layout::kMhdRaw) {
        const std::string raw = path + ".raw";
        h << "ElementDataFile = " << raw.substr(raw.find_last_of('/') + 1) << "\n";
        WriteText(path, h.str());
        WriteText(raw, data);
      } else {
        h << "ElementDataFile = LOCAL\n";
        WriteText(path, h.str() + data);
      }
      return;
    }
    case Layout::kPlusNrrd:
    case Layout::kPlusNrrdGzip: {
      const bool gzip = layout == Layout::kPlusNrrdGzip;
      h << "NRRD0004\n"
        << "type: unsigned char\ndimension: " << (rgb ? 4 : 3) << "\n"
        << "sizes: " << (rgb ? "3 " : "") << s.width << ' ' << s.height << ' ' << n << "\n"
        << "kinds: " << (rgb ? "vector " : "") << "domain domain list\nendian: little\n"
        << "encoding: " << (gzip ? "gzip" : "raw") << "\n";
      for (int k = 0; k < n; ++k) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "Seq_Frame%04d_", k);
        h << prefix << "Timestamp:=" << Number(s.seconds[k]) << "\n";
        if (!s.status.empty()) h << prefix << "ImageStatus:=" << s.status[k] << "\n";
      }
      h << "ultrasound image orientation:=MF\n\n";
      WriteText(path, h.str() + (gzip ? Compress(data, true) : data));
      return;
    }
    case Layout::kSlicerSeqNrrd:
    case Layout::kSlicerSeqNrrdGzip:
    case Layout::kNhdr:
    case Layout::kListFirst: {
      const bool gzip = layout == Layout::kSlicerSeqNrrdGzip;
      const bool listFirst = layout == Layout::kListFirst;
      h << "NRRD0004\n"
        << "type: unsigned char\ndimension: " << (rgb && !listFirst ? 5 : 4) << "\nspace: left-posterior-superior\n";
      if (listFirst) {
        h << "sizes: " << n << ' ' << s.width << ' ' << s.height << " 1\n"
          << "space directions: none (0.2,0,0) (0,0.2,0) (0,0,1)\nkinds: list domain domain domain\n";
        // Frames interleaved: for each pixel, every frame's value.
        std::string interleaved(data.size(), '\0');
        const size_t frameBytes = data.size() / n;
        for (size_t i = 0; i < frameBytes; ++i)
          for (int k = 0; k < n; ++k) interleaved[i * n + k] = data[k * frameBytes + i];
        data = interleaved;
      } else {
        h << "sizes: " << (rgb ? "3 " : "") << s.width << ' ' << s.height << " 1 " << n << "\n"
          << "space directions: " << (rgb ? "none " : "") << "(0.2,0,0) (0,0.2,0) (0,0,1) none\n"
          << "kinds: " << (rgb ? "vector " : "") << "domain domain domain list\n";
      }
      h << "endian: little\nencoding: " << (gzip ? "gzip" : "raw") << "\nspace origin: (0,0,0)\n"
        << "measurement frame: (1,0,0) (0,1,0) (0,0,1)\n";
      const int axis = listFirst ? 0 : 3;
      h << "axis " << axis << " index type:=numeric\naxis " << axis << " index values:=";
      for (int k = 0; k < n; ++k) h << (k ? " " : "") << Number(s.seconds[k]);
      h << "\nDataNodeClassName:=" << (rgb ? "vtkMRMLVectorVolumeNode" : "vtkMRMLScalarVolumeNode") << "\n";
      if (layout == Layout::kNhdr) {
        const std::string raw = path + ".raw";
        h << "data file: " << raw.substr(raw.find_last_of('/') + 1) << "\n";
        WriteText(path, h.str());
        WriteText(raw, data);
      } else {
        h << "\n";
        WriteText(path, h.str() + (gzip ? Compress(data, true) : data));
      }
      return;
    }
  }
}

// A recording as PLUS itself writes one (.igs.mha / .igs.nrrd): fields in the writer's order,
// padded sizes, a three-letter orientation code, per-frame tracking keys beside the times
// (FrameNumber, a ProbeToTrackerTransform and its status, Timestamp, UnfilteredTimestamp), the
// image status last ("ImageStatus" in MetaImage, "Status" in NRRD), ElementSpacing 1 1 1 /
// identity space directions when the spacing is not known.
struct PlusFile {
  bool nrrd = false;
  bool compressed = true;           // MetaImage: zlib with CompressedDataSize; NRRD: "encoding: gz"
  std::string orientation = "MFA";
  bool flat = false;                // one frame stored as a 2-D image (NDims = 2 / dimension: 2)
  bool frameKeys = true;            // the Seq_Frame keys (a flat one-frame file may have none)
  double spacing = 1.0;             // mm per pixel, both ways (1: what PLUS writes when it knows nothing)
  std::string colourKind = "vector";  // NRRD: the kind of the colour axis
  std::vector<std::string> transformStatus;  // per frame; empty: all OK
};

inline void WritePlus(const DiscSequence& s, const PlusFile& f, const std::string& path) {
  const bool rgb = s.components == 3;
  const int n = f.flat ? 1 : s.Frames();
  std::string data;
  for (int k = 0; k < n; ++k) {
    const std::vector<unsigned char> frame = s.Frame(k);
    data.append(frame.begin(), frame.end());
  }
  if (f.compressed) data = Compress(data, f.nrrd);
  const std::string sp = Number(f.spacing);
  auto pad = [](std::string field, const std::string& last) {
    while (field.size() + last.size() < 40) field += ' ';  // the writer pads sizes to 40 characters
    return field + last;
  };
  std::ostringstream frames;
  const char* separator = f.nrrd ? ":=" : " = ";
  for (int k = 0; f.frameKeys && k < n; ++k) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "Seq_Frame%04d_", k);
    const std::string transformStatus = f.transformStatus.empty() ? "OK" : f.transformStatus[k];
    char timestamp[32], unfiltered[32];  // microseconds, as the writer gives them
    snprintf(timestamp, sizeof timestamp, "%.6f", s.seconds[k]);
    snprintf(unfiltered, sizeof unfiltered, "%.6f", s.seconds[k] + 0.0123);
    frames << prefix << "FrameNumber" << separator << 1000 + k << "\n"
           << prefix << "ProbeToTrackerTransform" << separator << "0.99 0.01 0 12.5 -0.01 0.99 0 -3.25 0 0 1 40 0 0 0 1\n"
           << prefix << "ProbeToTrackerTransformStatus" << separator << transformStatus << "\n"
           << prefix << "Timestamp" << separator << timestamp << "\n"
           << prefix << "UnfilteredTimestamp" << separator << unfiltered << "\n"
           << prefix << (f.nrrd ? "Status" : "ImageStatus") << separator << (s.status.empty() ? "OK" : s.status[k]) << "\n";
  }
  std::ostringstream h;
  if (!f.nrrd) {
    h << "ObjectType = Image\nNDims = " << (f.flat ? 2 : 3) << "\nAnatomicalOrientation = RAI\nBinaryData = True\n"
      << "BinaryDataByteOrderMSB = False\nCenterOfRotation = 0 0" << (f.flat ? "" : " 0") << "\n"
      << "CompressedData = " << (f.compressed ? "True" : "False") << "\n";
    if (f.compressed) h << pad("CompressedDataSize = " + std::to_string(data.size()), "") << "\n";
    h << (f.flat ? "DimSize = " + std::to_string(s.width) + " " + std::to_string(s.height)
                 : pad("DimSize = " + std::to_string(s.width) + " " + std::to_string(s.height) + " ", std::to_string(n)))
      << "\nElementNumberOfChannels = " << s.components << "\n"
      << "ElementSpacing = " << sp << " " << sp << (f.flat ? "" : " 1") << "\nElementType = MET_UCHAR\n"
      << "Offset = 0 0" << (f.flat ? "" : " 0") << "\n"
      << "TransformMatrix = " << (f.flat ? "1 0 0 1" : "1 0 0 0 1 0 0 0 1") << "\n"
      << "UltrasoundImageOrientation = " << f.orientation << "\n"
      << "UltrasoundImageType = " << (rgb ? "RGB_COLOR" : "BRIGHTNESS") << "\n"
      << frames.str() << "ElementDataFile = LOCAL\n";
  } else {
    const std::string vector = rgb ? f.colourKind + " " : "";
    // Writers open with two comment lines; the reader must pass over them.
    h << "NRRD0004\n# written by the sequence writer\n# two comment lines before the fields\n"
      << "dimension: " << (f.flat ? 2 : 3) + (rgb ? 1 : 0) << "\n"
      << "encoding: " << (f.compressed ? "gz" : "raw") << "\nendian: little\n"
      << (f.flat ? "kinds: " + vector + "domain domain" : pad("kinds: " + vector + "domain domain ", "list")) << "\n"
      << (f.flat ? "sizes: " + std::string(rgb ? "3 " : "") + std::to_string(s.width) + " " + std::to_string(s.height)
                 : pad("sizes: " + std::string(rgb ? "3 " : "") + std::to_string(s.width) + " " + std::to_string(s.height) + " ",
                       std::to_string(n)))
      << "\nspace dimension: 2\n"
      << "space directions: " << (rgb ? "none " : "") << "(" << sp << ",0) (0," << sp << ")" << (f.flat ? "" : " none") << "\n"
      << "space origin: (0,0)\ntype: uint8\n"
      << "ultrasound image orientation:=" << f.orientation << "\n"
      << "ultrasound image type:=" << (rgb ? "RGB_COLOR" : "BRIGHTNESS") << "\n"
      << frames.str() << "\n";
  }
  WriteText(path, h.str() + data);
}

// Replaces the first occurrence of from with to in the file at path.
inline void Edit(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadText(path);
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  WriteText(path, text);
}

}  // namespace fixtures
