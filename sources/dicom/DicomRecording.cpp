#include "sources/dicom/DicomRecording.h"

#include "base/FrameSpacing.h"
#include "base/Text.h"
#include "sources/dicom/DecodeAside.h"
#include "sources/dicom/DicomGuards.h"
#include "sources/dicom/DicomStructure.h"
#include "sources/dicom/DicomValues.h"
#include "sources/dicom/Jpeg2000Frames.h"
#include "sources/dicom/JpegFrames.h"
#include "sources/dicom/JpegLsFrames.h"
#include "sources/dicom/NativeFrames.h"
#include "sources/dicom/RleFrames.h"

#include <gdcmImageRegionReader.h>
#include <gdcmJPEGCodec.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// A decoded frame larger than this is refused (kMaxRecordedSide on both sides, three samples).
constexpr long long kMaxFrameBytes = 3LL * kMaxRecordedSide * kMaxRecordedSide * 2;
// A JPEG-LS or JPEG 2000 frame still decoding after this is skipped, then and on every later
// pass: twice what the largest valid frame takes, a fraction of what a damaged one can.
constexpr std::chrono::milliseconds kDecodeLimit{2000};

// A decoder of one frame's stream (JpegLsFrames.h, Jpeg2000Frames.h).
typedef bool (*StreamDecoder)(const unsigned char* data, size_t size, int width, int height, int components, int bytes,
                              unsigned char* out, std::string* fault);

std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// The transfer syntaxes GDCM's region reader decodes frame by frame, with their names.
const char* DecodedSyntaxName(gdcm::TransferSyntax::TSType syntax) {
  switch (syntax) {
    case gdcm::TransferSyntax::ImplicitVRLittleEndian: return "implicit little endian";
    case gdcm::TransferSyntax::ExplicitVRLittleEndian: return "explicit little endian";
    case gdcm::TransferSyntax::ExplicitVRBigEndian: return "explicit big endian";
    case gdcm::TransferSyntax::RLELossless: return "RLE lossless";
    case gdcm::TransferSyntax::JPEGBaselineProcess1: return "JPEG baseline";
    case gdcm::TransferSyntax::JPEGExtendedProcess2_4: return "JPEG extended";
    case gdcm::TransferSyntax::JPEGLosslessProcess14: return "JPEG lossless";
    case gdcm::TransferSyntax::JPEGLosslessProcess14_1: return "JPEG lossless";
    case gdcm::TransferSyntax::JPEGLSLossless: return "JPEG-LS lossless";
    case gdcm::TransferSyntax::JPEGLSNearLossless: return "JPEG-LS near-lossless";
    case gdcm::TransferSyntax::JPEG2000Lossless: return "JPEG 2000 lossless";
    case gdcm::TransferSyntax::JPEG2000: return "JPEG 2000";
    default: return nullptr;
  }
}

class DicomRecording : public Recording {
 public:
  // bytes: the same file's bytes by offset, or nullptr to read them through stream.
  DicomRecording(std::unique_ptr<std::istream> stream, std::unique_ptr<DicomBytes> bytes)
      : m_Stream(std::move(stream)), m_File(bytes ? std::move(bytes) : std::make_unique<DicomBytes>(m_Stream.get())) {
    m_Reader.SetStream(*m_Stream);
  }

  bool Open(std::string* reason);
  bool Read(long frame, RecordedImage* image, std::string* reason) override;

 private:
  bool ReadTimes(const gdcm::DataSet& set);
  void ReadRegion(const gdcm::DataSet& set);
  void ReadPalette(const gdcm::DataSet& set);
  bool MapFragments(long frames, std::string* reason);
  bool ReadItems(long frame, std::string* reason);
  bool ReadJpeg(long frame, bool* decodedAsRgb, std::string* reason);
  bool ReadRle(long frame, std::string* reason);
  template <typename Codec>
  bool DecodeItems(Codec& codec, int planar, std::string* reason);
  bool DecodeStream(long frame, StreamDecoder decoder, const char* name, std::string* reason);

  std::unique_ptr<std::istream> m_Stream;  // the header, through GDCM
  std::unique_ptr<DicomBytes> m_File;      // frames and items, where they lie
  gdcm::ImageRegionReader m_Reader;
  int m_Width = 0, m_Height = 0, m_Samples = 1, m_Bytes = 1, m_BitsStored = 8;
  bool m_Signed = false;
  bool m_Planar = false;
  bool m_Invert = false;  // MONOCHROME1
  bool m_Ybr = false;     // stored as YBR_FULL, turned into RGB here
  std::vector<char> m_Decoded;  // one frame as the reader gives it
  // Compressed frames are taken from the file by their items and decoded here (JPEG, RLE, JPEG-LS
  // and JPEG 2000, see JpegFrames.h, RleFrames.h, JpegLsFrames.h and Jpeg2000Frames.h): GDCM's
  // region reader asserts on damaged items, and its JPEG-LS and JPEG 2000 codecs leak on them;
  // JPEG-LS and JPEG 2000 on a thread that can be left behind (DecodeAside.h). Native frames are
  // read where they lie, one read each (NativeFrames.h).
  enum class Decoder { kNative, kJpeg, kRle, kJpegLs, kJpeg2000 } m_Decoder = Decoder::kNative;
  std::vector<DicomFragment> m_Fragments;                  // the basic offset table first
  DicomNativePixels m_Native;                              // native pixel data, where it lies
  std::unique_ptr<NativeFrames> m_NativeFrames;            // its frames, when the file is uncompressed
  std::vector<bool> m_Overran;                             // frames whose decoding took past kDecodeLimit
  std::vector<std::pair<size_t, size_t>> m_FrameFragments;  // first item and count of each frame
  std::vector<unsigned char> m_Compressed;                 // one frame's items
  gdcm::PixelFormat m_Format;
  gdcm::PhotometricInterpretation m_Photometric;
  std::string m_Spacing;        // for the description
};

bool DicomRecording::Open(std::string* reason) {
  std::string fault, transferSyntax, sopClass;
  if (!CheckDicomStructure(*m_Stream, &transferSyntax, &fault, &m_Fragments, &m_Native)) {
    *reason = "not a well-formed DICOM file (" + fault + ")";
    return false;
  }
  if (transferSyntax == "1.2.840.10008.1.2.1.99") {
    *reason = "transfer syntax " + UidName(transferSyntax) + " cannot be decoded";
    return false;
  }
  try {
    // The header alone first, checked for what GDCM's image reading would assert on; the pixel
    // data's value is passed over (frames are read where they lie, one at a time).
    gdcm::Reader header;
    header.SetStream(*m_Stream);
    const gdcm::Tag pixelData(0x7FE0, 0x0010);
    if (!header.ReadUpToTag(pixelData, std::set<gdcm::Tag>{pixelData})) {
      *reason = "not a DICOM image file GDCM can read";
      return false;
    }
    if (!CheckHeaderForImageReading(header.GetFile(), &sopClass, reason)) return false;
    m_Stream->clear();
    m_Stream->seekg(0);
    if (!m_Reader.ReadInformation()) {
      *reason = "not a DICOM image file GDCM can read";
      return false;
    }
  } catch (const std::exception& error) {
    *reason = std::string("not a DICOM image file GDCM can read (") + error.what() + ")";
    return false;
  }
  const gdcm::File& file = m_Reader.GetFile();
  const gdcm::DataSet& set = file.GetDataSet();
  const gdcm::TransferSyntax syntax = file.GetHeader().GetDataSetTransferSyntax();
  const char* syntaxName = DecodedSyntaxName(syntax);
  if (!syntaxName) {
    *reason = "transfer syntax " + UidName(TextOf(file.GetHeader(), 0x0002, 0x0010)) + " cannot be decoded";
    return false;
  }

  const gdcm::Image& image = m_Reader.GetImage();
  const unsigned int* dims = image.GetDimensions();
  m_Width = static_cast<int>(dims[0]);
  m_Height = static_cast<int>(dims[1]);
  const long frames = image.GetNumberOfDimensions() == 3 ? static_cast<long>(dims[2]) : 1;
  const gdcm::PixelFormat& format = image.GetPixelFormat();
  m_Samples = format.GetSamplesPerPixel();
  m_Bytes = format.GetBitsAllocated() == 16 ? 2 : format.GetBitsAllocated() == 8 ? 1 : 0;
  m_BitsStored = format.GetBitsStored();
  m_Signed = format.GetPixelRepresentation() == 1;
  m_Planar = image.GetPlanarConfiguration() == 1;
  if (m_Width <= 0 || m_Height <= 0 || m_Width > kMaxRecordedSide || m_Height > kMaxRecordedSide) {
    *reason = "image size " + std::to_string(m_Width) + " x " + std::to_string(m_Height) + " is not played (1 to " +
              std::to_string(kMaxRecordedSide) + " on a side)";
    return false;
  }
  if (frames < 1 || frames > kMaxDicomFrames) {
    *reason = std::to_string(frames) + " frames";
    return false;
  }
  if (m_Bytes == 0 || m_BitsStored < 1 || m_BitsStored > 8 * m_Bytes || (m_Samples != 1 && m_Samples != 3)) {
    *reason = std::to_string(format.GetBitsAllocated()) + "-bit pixels with " + std::to_string(m_Samples) +
              " samples are not played (8 or 16 bits, 1 or 3 samples)";
    return false;
  }
  const gdcm::PhotometricInterpretation::PIType photometric = image.GetPhotometricInterpretation();
  const std::string photometricName = gdcm::PhotometricInterpretation::GetPIString(photometric)
                                          ? Trim(gdcm::PhotometricInterpretation::GetPIString(photometric))
                                          : "unknown";
  using PI = gdcm::PhotometricInterpretation;
  const bool compressed = syntax.IsEncapsulated();
  bool supported = false;
  if (m_Samples == 1) {
    supported = photometric == PI::MONOCHROME2 || photometric == PI::MONOCHROME1 || photometric == PI::PALETTE_COLOR;
    m_Invert = photometric == PI::MONOCHROME1;
  } else if (m_Bytes == 1) {
    // GDCM gives YBR_FULL and JPEG's YBR_FULL_422 as full-resolution luminance and colour
    // differences, turned into red, green, blue here; JPEG 2000's YBR_ICT and YBR_RCT come out as
    // red, green, blue from its decoder.
    supported = photometric == PI::RGB || photometric == PI::YBR_FULL || photometric == PI::YBR_FULL_422 ||
                photometric == PI::YBR_ICT || photometric == PI::YBR_RCT;
    if (photometric == PI::YBR_FULL_422 && !compressed) supported = false;
    m_Ybr = photometric == PI::YBR_FULL || photometric == PI::YBR_FULL_422;
  }
  if (!supported) {
    *reason = "photometric interpretation " + photometricName + " with " + std::to_string(m_Samples) + " samples of " +
              std::to_string(format.GetBitsAllocated()) + " bits is not played";
    return false;
  }
  if (photometric == PI::PALETTE_COLOR) {
    if (m_Bytes != 1) {
      *reason = "PALETTE COLOR with 16-bit indices is not played";
      return false;
    }
    ReadPalette(set);
  }

  m_Seconds.assign(frames, 0.0);
  const bool timed = ReadTimes(set);
  ReadRegion(set);
  const long long frameBytes = static_cast<long long>(m_Width) * m_Height * m_Samples * m_Bytes;
  if (frameBytes > kMaxFrameBytes) {
    *reason = "frames too large";
    return false;
  }
  m_Decoded.resize(static_cast<size_t>(frameBytes));
  m_Format = format;
  m_Photometric = photometric;
  if (syntax == gdcm::TransferSyntax::JPEGBaselineProcess1 || syntax == gdcm::TransferSyntax::JPEGExtendedProcess2_4 ||
      syntax == gdcm::TransferSyntax::JPEGLosslessProcess14 || syntax == gdcm::TransferSyntax::JPEGLosslessProcess14_1)
    m_Decoder = Decoder::kJpeg;
  else if (syntax == gdcm::TransferSyntax::RLELossless)
    m_Decoder = Decoder::kRle;
  else if (syntax == gdcm::TransferSyntax::JPEGLSLossless || syntax == gdcm::TransferSyntax::JPEGLSNearLossless)
    m_Decoder = Decoder::kJpegLs;
  else if (syntax == gdcm::TransferSyntax::JPEG2000Lossless || syntax == gdcm::TransferSyntax::JPEG2000)
    m_Decoder = Decoder::kJpeg2000;
  if (m_Decoder != Decoder::kNative && !MapFragments(frames, reason)) return false;
  if (m_Decoder == Decoder::kNative) {
    // Frames the data cannot fill are refused here, not played black or failed one by one.
    const long long needed = frameBytes * frames;
    const long long held = m_Native.offset < 0 ? 0 : m_Native.length;
    if (held < needed) {
      *reason = "its pixel data holds " + std::to_string(held) + " bytes, fewer than the " + std::to_string(needed) +
                " of its " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " of " +
                std::to_string(m_Width) + " x " + std::to_string(m_Height) + " x " + std::to_string(m_Samples) +
                (m_Samples == 1 ? " sample" : " samples") + " of " + std::to_string(8 * m_Bytes) + " bits";
      return false;
    }
    m_NativeFrames = std::make_unique<NativeFrames>(m_File.get(), m_Native, static_cast<size_t>(frameBytes), m_Bytes,
                                                    syntax == gdcm::TransferSyntax::ExplicitVRBigEndian);
  }
  m_Overran.assign(static_cast<size_t>(frames), false);

  m_Description = "DICOM " + UidName(sopClass) + ", " + syntaxName + ", " +
                  std::to_string(frames) + (frames == 1 ? " frame of " : " frames of ") + std::to_string(m_Width) +
                  " x " + std::to_string(m_Height) + " " + photometricName;
  if (timed)
    m_Description += frames > 1 ? ", " + Number((m_Seconds.back() - m_Seconds.front()) / (frames - 1) * 1000) + " ms per frame" : "";
  else
    m_Description += ", no frame times";
  if (!m_Spacing.empty()) m_Description += ", " + m_Spacing;
  return true;
}

// Frame Time Vector (increments, the first frame's 0), else Frame Time, else Cine Rate.
bool DicomRecording::ReadTimes(const gdcm::DataSet& set) {
  const size_t frames = m_Seconds.size();
  const std::vector<double> vector = NumbersOf(TextOf(set, 0x0018, 0x1065));
  if (vector.size() == frames && std::all_of(vector.begin(), vector.end(), [](double v) { return v >= 0; }) &&
      frames > 1) {
    for (size_t i = 1; i < frames; ++i) m_Seconds[i] = m_Seconds[i - 1] + vector[i] / 1000.0;
    m_Timed = true;
    return true;
  }
  double period = 0;
  const std::vector<double> frameTime = NumbersOf(TextOf(set, 0x0018, 0x1063));
  const std::vector<double> cineRate = NumbersOf(TextOf(set, 0x0018, 0x0040));
  if (frameTime.size() == 1 && frameTime[0] > 0 && frameTime[0] < 1e6)
    period = frameTime[0] / 1000.0;
  else if (cineRate.size() == 1 && cineRate[0] > 0 && cineRate[0] <= 10000)
    period = 1.0 / cineRate[0];
  if (period <= 0) return false;
  for (size_t i = 0; i < frames; ++i) m_Seconds[i] = static_cast<double>(i) * period;
  m_Timed = true;
  return true;
}

// The first region whose spatial format is two-dimensional (1) and whose data is tissue (1) or
// colour flow (2): its bounds, and its spacing when its physical units are centimetres (3).
void DicomRecording::ReadRegion(const gdcm::DataSet& set) {
  const gdcm::Tag regionsTag(0x0018, 0x6011);
  if (!set.FindDataElement(regionsTag)) return;
  gdcm::SmartPointer<gdcm::SequenceOfItems> regions;
  try {
    std::string fault;
    regions = ItemsOf(set.GetDataElement(regionsTag), &fault);
  } catch (const std::exception&) {
    return;
  }
  if (!regions) return;
  for (gdcm::SequenceOfItems::SizeType i = 1; i <= regions->GetNumberOfItems(); ++i) {
    const gdcm::DataSet& region = regions->GetItem(i).GetNestedDataSet();
    const long spatial = BinaryOf(region, 0x0018, 0x6012).Unsigned16(0);
    const long data = BinaryOf(region, 0x0018, 0x6014).Unsigned16(0);
    if (spatial != 1 || (data != 1 && data != 2)) continue;
    const long long x0 = BinaryOf(region, 0x0018, 0x6018).Unsigned32(0);
    const long long y0 = BinaryOf(region, 0x0018, 0x601A).Unsigned32(0);
    const long long x1 = BinaryOf(region, 0x0018, 0x601C).Unsigned32(0);
    const long long y1 = BinaryOf(region, 0x0018, 0x601E).Unsigned32(0);
    // Several scanners end a region one past the frame (MaxX1 = Columns): clipped to the frame.
    if (x0 >= 0 && y0 >= 0 && x1 >= x0 && y1 >= y0 && x0 < m_Width && y0 < m_Height) {
      const long long right = std::min<long long>(x1, m_Width - 1), bottom = std::min<long long>(y1, m_Height - 1);
      m_ImageArea = ImageRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(right - x0 + 1),
                              static_cast<int>(bottom - y0 + 1)};
    }
    double dx = 0, dy = 0;
    if (BinaryOf(region, 0x0018, 0x6024).Unsigned16(0) == 3 &&
        BinaryOf(region, 0x0018, 0x6026).Unsigned16(0) == 3 &&
        BinaryOf(region, 0x0018, 0x602C).Double(0, &dx) &&
        BinaryOf(region, 0x0018, 0x602E).Double(0, &dy) && dx > 0 && dy > 0) {
      m_SpacingX = dx * 10;
      m_SpacingY = dy * 10;
      // One outside the plausible range is left for the source to say unknown (FrameForm::GivenSpacing).
      if (PlausibleSpacing(m_SpacingX) && PlausibleSpacing(m_SpacingY))
        m_Spacing = "spacing " + Number(dx * 10) + " x " + Number(dy * 10) + " mm (ultrasound region " + std::to_string(i) + ")";
      // Depth at row r is the reference pixel's physical value plus (r - (Min Y0 + Reference
      // Pixel Y0)) x Delta Y (all in cm), r a pixel's centre: zero lies where that is 0.
      const DicomBinary referenceY = BinaryOf(region, 0x0018, 0x6022);
      double valueY = 0;
      if (referenceY.Has(0, 4) && BinaryOf(region, 0x0018, 0x602A).Double(0, &valueY)) {
        const double reference = static_cast<int32_t>(static_cast<uint32_t>(referenceY.Unsigned32(0)));
        const double zero = static_cast<double>(y0) + reference - valueY / dy + 0.5;
        if (std::isfinite(zero)) m_DepthZeroRow = zero;
      }
    }
    return;
  }
}

// Red, green and blue lookup tables: descriptor (entries, 0 meaning 65536; first index mapped;
// bits per entry) and data; 16-bit entries keep their high byte.
// The tables' shape was checked before GDCM read them (CheckPixelModule): at most 256 entries from
// index 0, one byte or one word each. Indices past the last entry take the last entry's colour.
void DicomRecording::ReadPalette(const gdcm::DataSet& set) {
  m_Palette.assign(256 * 3, 0);
  for (int channel = 0; channel < 3; ++channel) {
    const DicomBinary descriptor = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1101 + channel));
    const DicomBinary data = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1201 + channel));
    const long entries = descriptor.Unsigned16(0);
    const bool words = descriptor.Unsigned16(2) == 16;
    for (long index = 0; index < 256; ++index) {
      const long at = std::min(index, entries - 1);
      m_Palette[index * 3 + channel] =
          static_cast<unsigned char>(words ? data.Unsigned16(static_cast<size_t>(at)) >> 8 : data.bytes[at]);
    }
  }
}

bool DicomRecording::Read(long frame, RecordedImage* image, std::string* reason) {
  if (frame < 0 || frame >= Frames()) {
    *reason = "no such frame";
    return false;
  }
  bool decodedAsRgb = false;
  std::string fault;
  bool decoded = false;
  switch (m_Decoder) {
    case Decoder::kJpeg: decoded = ReadJpeg(frame, &decodedAsRgb, &fault); break;
    case Decoder::kRle: decoded = ReadRle(frame, &fault); break;
    case Decoder::kJpegLs: decoded = DecodeStream(frame, &DecodeJpegLs, "JPEG-LS", &fault); break;
    case Decoder::kJpeg2000: decoded = DecodeStream(frame, &DecodeJpeg2000, "JPEG 2000", &fault); break;
    case Decoder::kNative: decoded = m_NativeFrames->Read(frame, m_Decoded.data(), &fault); break;
  }
  if (!decoded) {
    *reason = "frame " + std::to_string(frame) + " cannot be decoded" + (fault.empty() ? "" : " (" + fault + ")");
    return false;
  }
  const size_t pixels = static_cast<size_t>(m_Width) * m_Height;
  image->width = m_Width;
  image->height = m_Height;
  image->components = m_Samples;
  image->pixels.resize(pixels * m_Samples);
  unsigned char* out = image->pixels.data();
  const unsigned char* in = reinterpret_cast<const unsigned char*>(m_Decoded.data());
  if (m_Bytes == 2) {
    // The stored bits' top eight (frames come in this machine's byte order).
    const int shift = std::max(0, m_BitsStored - 8);
    for (size_t i = 0; i < pixels * m_Samples; ++i) {
      uint16_t raw;
      std::memcpy(&raw, in + 2 * i, 2);
      long value = m_Signed ? static_cast<long>(static_cast<int16_t>(raw)) + (1L << (m_BitsStored - 1)) : raw;
      out[i] = static_cast<unsigned char>(std::clamp(value >> shift, 0L, 255L));
    }
  } else if (m_Samples == 3 && m_Planar && m_Decoder == Decoder::kNative) {
    // The compressed forms' decoders give interleaved samples whatever the planar configuration.
    for (size_t i = 0; i < pixels; ++i)
      for (int c = 0; c < 3; ++c) out[i * 3 + c] = in[c * pixels + i];
  } else {
    std::memcpy(out, in, pixels * m_Samples);
  }
  if (m_Invert)
    for (size_t i = 0; i < pixels; ++i) out[i] = static_cast<unsigned char>(255 - out[i]);
  if (m_Ybr && !decodedAsRgb) {
    for (size_t i = 0; i < pixels; ++i) {
      unsigned char* p = out + i * 3;
      const double y = p[0], cb = p[1] - 128.0, cr = p[2] - 128.0;
      p[0] = static_cast<unsigned char>(std::clamp(std::lround(y + 1.402 * cr), 0L, 255L));
      p[1] = static_cast<unsigned char>(std::clamp(std::lround(y - 0.344136 * cb - 0.714136 * cr), 0L, 255L));
      p[2] = static_cast<unsigned char>(std::clamp(std::lround(y + 1.772 * cb), 0L, 255L));
    }
  }
  return true;
}

// Which items hold each frame: one item a frame, or every item for a single frame (as GDCM's own
// reading takes them).
bool DicomRecording::MapFragments(long frames, std::string* reason) {
  const size_t items = m_Fragments.empty() ? 0 : m_Fragments.size() - 1;
  m_FrameFragments.clear();
  if (items == static_cast<size_t>(frames)) {
    for (size_t i = 0; i < items; ++i) m_FrameFragments.emplace_back(1 + i, 1);
    return true;
  }
  if (frames == 1 && items >= 1) {
    m_FrameFragments.emplace_back(1, items);
    return true;
  }
  *reason = "its " + std::to_string(items) + " compressed items do not divide into its " + std::to_string(frames) + " frames";
  return false;
}

// One frame's items, one after the other, into m_Compressed.
bool DicomRecording::ReadItems(long frame, std::string* reason) {
  const std::pair<size_t, size_t> items = m_FrameFragments[static_cast<size_t>(frame)];
  size_t total = 0;
  for (size_t i = items.first; i < items.first + items.second; ++i) total += m_Fragments[i].length;
  m_Compressed.resize(total);
  size_t at = 0;
  for (size_t i = items.first; i < items.first + items.second; ++i) {
    if (!m_File->ReadAt(m_Fragments[i].offset, m_Compressed.data() + at, m_Fragments[i].length)) {
      *reason = "read failed";
      return false;
    }
    at += m_Fragments[i].length;
  }
  return true;
}

// One frame's items decoded aside (DecodeAside.h), the decoder given copies of all it uses. A
// frame that overruns kDecodeLimit is skipped from then on without being decoded again; one that
// is still decoding when the player stops is left to finish by itself.
bool DicomRecording::DecodeStream(long frame, StreamDecoder decoder, const char* name, std::string* reason) {
  if (m_Overran[static_cast<size_t>(frame)]) {
    *reason = std::string(name) + ": its decoding took longer than " + Number(kDecodeLimit.count() / 1000.0) +
              " s; it is skipped";
    return false;
  }
  if (!ReadItems(frame, reason)) return false;
  AsideDecode work;
  work.input = std::move(m_Compressed);
  work.output = std::move(m_Decoded);
  const int width = m_Width, height = m_Height, samples = m_Samples, bytes = m_Bytes;
  work.run = [decoder, width, height, samples, bytes](AsideDecode& job) {
    return decoder(job.input.data(), job.input.size(), width, height, samples, bytes,
                   reinterpret_cast<unsigned char*>(job.output.data()), &job.fault);
  };
  const size_t frameBytes = static_cast<size_t>(width) * height * samples * bytes;
  const AsideResult result = DecodeAside(work, kDecodeLimit, m_Stopping);
  if (result == AsideResult::kDecoded || result == AsideResult::kFailed) {
    m_Compressed = std::move(work.input);
    m_Decoded = std::move(work.output);
    *reason = work.fault;
    return result == AsideResult::kDecoded;
  }
  // The buffers went with the decode.
  m_Decoded.assign(frameBytes, 0);
  if (result == AsideResult::kStopped) {
    *reason = "stopped while it was decoding";
    return false;
  }
  m_Overran[static_cast<size_t>(frame)] = true;
  *reason = std::string(name) + ": its decoding took longer than " + Number(kDecodeLimit.count() / 1000.0) +
            " s; it is skipped from now on";
  return false;
}

bool DicomRecording::ReadRle(long frame, std::string* reason) {
  return ReadItems(frame, reason) &&
         DecodeRle(m_Compressed.data(), m_Compressed.size(), static_cast<size_t>(m_Width) * m_Height, m_Samples, m_Bytes,
                   reinterpret_cast<unsigned char*>(m_Decoded.data()), reason);
}

// m_Compressed, one frame's items, decoded by a GDCM codec as a single-frame image, whose
// failures come back as false (its multi-frame reading asserts on them).
template <typename Codec>
bool DicomRecording::DecodeItems(Codec& codec, int planar, std::string* reason) {
  const unsigned int dimensions[3] = {static_cast<unsigned int>(m_Width), static_cast<unsigned int>(m_Height), 1};
  codec.SetNumberOfDimensions(2);
  codec.SetDimensions(dimensions);
  codec.SetPhotometricInterpretation(m_Photometric);
  codec.SetPlanarConfiguration(static_cast<unsigned int>(planar));
  codec.SetPixelFormat(m_Format);
  gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
  gdcm::Fragment fragment;
  fragment.SetByteValue(reinterpret_cast<const char*>(m_Compressed.data()), static_cast<uint32_t>(m_Compressed.size()));
  fragments->AddFragment(fragment);
  gdcm::DataElement in(gdcm::Tag(0x7FE0, 0x0010));
  in.SetValue(*fragments);
  gdcm::DataElement out;
  if (!codec.Decode(in, out)) {
    *reason = "GDCM's decoder failed";
    return false;
  }
  const gdcm::ByteValue* value = out.GetByteValue();
  if (!value || value->GetLength() != m_Decoded.size()) {
    *reason = "the frame decodes to another size";
    return false;
  }
  std::memcpy(m_Decoded.data(), value->GetPointer(), m_Decoded.size());
  return true;
}

// One frame's JPEG stream: 8-bit baseline, extended and progressive ones through libjpeg (as red,
// green, blue when in colour); lossless and 12-bit ones through GDCM's JPEG codec on this frame
// alone, whose failures come back as false once the stream's header has been checked.
bool DicomRecording::ReadJpeg(long frame, bool* decodedAsRgb, std::string* reason) {
  if (!ReadItems(frame, reason)) return false;
  JpegHeader header;
  if (!ReadJpegHeader(m_Compressed.data(), m_Compressed.size(), &header, reason)) return false;
  if (header.width != m_Width || header.height != m_Height || header.components != m_Samples) {
    *reason = "JPEG stream of " + std::to_string(header.width) + " x " + std::to_string(header.height) + " with " +
              std::to_string(header.components) + " components";
    return false;
  }
  if (header.frameMarker != 0xC3 && header.precision == 8) {
    if (m_Bytes != 1) {
      *reason = "8-bit JPEG stream in 16-bit pixels";
      return false;
    }
    *decodedAsRgb = m_Samples == 3;
    return DecodeJpeg8(m_Compressed.data(), m_Compressed.size(), m_Width, m_Height, m_Samples,
                       reinterpret_cast<unsigned char*>(m_Decoded.data()), reason);
  }
  if (header.precision < 2 || header.precision > 16 || (m_Bytes == 1) != (header.precision <= 8)) {
    *reason = std::to_string(header.precision) + "-bit JPEG stream in " + std::to_string(8 * m_Bytes) + "-bit pixels";
    return false;
  }
  gdcm::JPEGCodec codec;
  return DecodeItems(codec, 0, reason);
}

}  // namespace

bool LooksLikeDicom(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 132) return false;
  std::ifstream in(path, std::ios::binary);
  char head[132];
  return in.read(head, sizeof head) && std::memcmp(head + 128, "DICM", 4) == 0;
}

namespace {

std::unique_ptr<Recording> OpenDicom(std::unique_ptr<std::istream> stream, std::unique_ptr<DicomBytes> bytes,
                                     std::string* reason) {
  // GDCM's own warnings (missing spacing and the like) are noise on the viewer's console.
  gdcm::Trace::WarningOff();
  gdcm::Trace::DebugOff();
  gdcm::Trace::ErrorOff();
  auto recording = std::make_unique<DicomRecording>(std::move(stream), std::move(bytes));
  if (!recording->Open(reason)) return nullptr;
  return recording;
}

}  // namespace

std::unique_ptr<Recording> OpenDicomRecording(const std::string& path, std::string* reason) {
  auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*stream) {
    *reason = strerror(errno);
    return nullptr;
  }
  auto bytes = std::make_unique<DicomBytes>(path);
  if (!bytes->Valid()) {
    *reason = strerror(errno);
    return nullptr;
  }
  return OpenDicom(std::move(stream), std::move(bytes), reason);
}

std::unique_ptr<Recording> OpenDicomStream(std::unique_ptr<std::istream> stream, std::string* reason) {
  return OpenDicom(std::move(stream), nullptr, reason);
}
