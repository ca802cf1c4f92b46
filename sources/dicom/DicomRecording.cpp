#include "sources/dicom/DicomRecording.h"

#include "base/Text.h"
#include "sources/dicom/DicomStructure.h"
#include "sources/dicom/Jpeg2000Frames.h"
#include "sources/dicom/JpegFrames.h"
#include "sources/dicom/JpegLsFrames.h"
#include "sources/dicom/RleFrames.h"

#include <gdcmBoxRegion.h>
#include <gdcmDataSet.h>
#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmImageRegionReader.h>
#include <gdcmJPEGCodec.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmUIDs.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Ultrasound Multi-frame Image Storage, Ultrasound Image Storage and their retired forms.
const char* const kUltrasoundClasses[] = {"1.2.840.10008.5.1.4.1.1.3.1", "1.2.840.10008.5.1.4.1.1.6.1",
                                          "1.2.840.10008.5.1.4.1.1.3", "1.2.840.10008.5.1.4.1.1.6"};

// A decoded frame larger than this is refused (kMaxRecordedSide on both sides, three samples).
constexpr long long kMaxFrameBytes = 3LL * kMaxRecordedSide * kMaxRecordedSide * 2;
constexpr long kMaxFrames = 1000000;

// Text values are padded with spaces (UI with a zero byte).
std::string TextOf(const gdcm::DataSet& set, uint16_t group, uint16_t element) {
  const gdcm::Tag tag(group, element);
  if (!set.FindDataElement(tag)) return "";
  const gdcm::ByteValue* value = set.GetDataElement(tag).GetByteValue();
  if (!value || !value->GetPointer()) return "";
  std::string text(value->GetPointer(), value->GetLength());
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  return Trim(text);
}

std::vector<double> NumbersOf(const std::string& text) {
  std::vector<double> numbers;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, '\\');) {
    const std::string t = Trim(part);
    char* end = nullptr;
    const double value = strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0' || !std::isfinite(value)) return {};
    numbers.push_back(value);
  }
  return numbers;
}

// Binary values: GDCM turns a big-endian data set's values to little endian as it reads them.
struct Binary {
  const unsigned char* bytes = nullptr;
  size_t length = 0;

  uint64_t At(size_t offset, size_t size) const {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      const unsigned char byte = bytes[offset + size - 1 - i];
      value = value << 8 | byte;
    }
    return value;
  }
  bool Has(size_t offset, size_t size) const { return bytes && offset + size <= length; }
  long Unsigned16(size_t index) const { return Has(index * 2, 2) ? static_cast<long>(At(index * 2, 2)) : -1; }
  long long Unsigned32(size_t index) const { return Has(index * 4, 4) ? static_cast<long long>(At(index * 4, 4)) : -1; }
  bool Double(size_t index, double* value) const {
    if (!Has(index * 8, 8)) return false;
    const uint64_t bits = At(index * 8, 8);
    std::memcpy(value, &bits, sizeof *value);
    return std::isfinite(*value);
  }
};

Binary BinaryOf(const gdcm::DataSet& set, uint16_t group, uint16_t element) {
  Binary binary;
  const gdcm::Tag tag(group, element);
  if (!set.FindDataElement(tag)) return binary;
  const gdcm::ByteValue* value = set.GetDataElement(tag).GetByteValue();
  if (!value || !value->GetPointer()) return binary;
  binary.bytes = reinterpret_cast<const unsigned char*>(value->GetPointer());
  binary.length = value->GetLength();
  return binary;
}

// The registered name of a UID, else the UID itself.
std::string UidName(const std::string& uid) {
  gdcm::UIDs uids;
  if (uids.SetFromUID(uid.c_str()) && uids.GetName() && *uids.GetName()) return uids.GetName();
  return uid.empty() ? "none" : uid;
}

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

// A sequence's items. A value still held as bytes (implicit little endian, or written as UN) is
// parsed by GDCM when asked for, and it asserts on some malformed ones: such values are walked
// first, and give no items when they do not hold together (the fault says why).
gdcm::SmartPointer<gdcm::SequenceOfItems> ItemsOf(const gdcm::DataElement& element, std::string* fault) {
  const gdcm::ByteValue* value = element.GetByteValue();
  if (value && value->GetPointer() && value->GetLength() > 0 &&
      !CheckSequenceValue(value->GetPointer(), value->GetLength(), fault))
    return nullptr;
  return element.GetValueAsSQ();
}

// GDCM reads an image's elements by its dictionary's value representation and asserts when one
// was written with a representation that does not fit it (Number of Frames as OB, say) or with a
// length that is no whole number of its binary values; such files are refused first.
bool CheckElementForms(const gdcm::DataSet& set, int depth, std::string* reason) {
  const gdcm::Dict& dictionary = gdcm::Global::GetInstance().GetDicts().GetPublicDict();
  for (const gdcm::DataElement& element : set.GetDES()) {
    const gdcm::Tag tag = element.GetTag();
    const gdcm::VR vr = element.GetVR();
    if (tag.IsPublic() && vr != gdcm::VR::INVALID) {
      gdcm::Tag entry = tag;
      // Overlay and curve groups repeat; the dictionary holds their first.
      if ((tag.GetGroup() & 0xFF00) == 0x6000 || (tag.GetGroup() & 0xFF00) == 0x5000)
        entry.SetGroup(static_cast<uint16_t>(tag.GetGroup() & 0xFF00));
      const gdcm::VR wanted = dictionary.GetDictEntry(entry).GetVR();
      const unsigned size = vr == gdcm::VR::US || vr == gdcm::VR::SS || vr == gdcm::VR::OW   ? 2
                            : vr == gdcm::VR::UL || vr == gdcm::VR::SL || vr == gdcm::VR::FL ||
                                      vr == gdcm::VR::AT || vr == gdcm::VR::OF || vr == gdcm::VR::OL
                                ? 4
                            : vr == gdcm::VR::FD || vr == gdcm::VR::OD ? 8
                                                                        : 1;
      const gdcm::ByteValue* value = element.GetByteValue();
      if ((wanted != gdcm::VR::INVALID && !wanted.Compatible(vr)) || (value && value->GetLength() % size != 0)) {
        char name[16];
        snprintf(name, sizeof name, "(%04X,%04X)", tag.GetGroup(), tag.GetElement());
        *reason = std::string("element ") + name + " written as " + gdcm::VR::GetVRString(vr) + " of " +
                  std::to_string(value ? static_cast<uint32_t>(value->GetLength()) : 0u) + " bytes";
        return false;
      }
    }
    if (vr == gdcm::VR::SQ && depth < 8) {
      std::string fault;
      gdcm::SmartPointer<gdcm::SequenceOfItems> items = ItemsOf(element, &fault);
      if (!fault.empty()) {
        *reason = "a sequence whose items do not hold together (" + fault + ")";
        return false;
      }
      if (!items) continue;
      for (gdcm::SequenceOfItems::SizeType i = 1; i <= items->GetNumberOfItems(); ++i)
        if (!CheckElementForms(items->GetItem(i).GetNestedDataSet(), depth + 1, reason)) return false;
    }
  }
  return true;
}

// What the file says it is, before GDCM reads it as an image: an ultrasound SOP class (the data
// set's, else the meta header's; a meta header that names another class is refused too, since GDCM
// may follow it), and no Recognition Code, a retired element, unless it names ACR-NEMA: GDCM
// asserts that it does. Gives the class named.
bool CheckIdentity(const gdcm::File& file, std::string* sopClass, std::string* reason) {
  const auto ultrasound = [](const std::string& uid) {
    return std::any_of(std::begin(kUltrasoundClasses), std::end(kUltrasoundClasses),
                       [&](const char* known) { return uid == known; });
  };
  const gdcm::DataSet& set = file.GetDataSet();
  const std::string inSet = TextOf(set, 0x0008, 0x0016);
  const std::string inHeader = TextOf(file.GetHeader(), 0x0002, 0x0002);
  *sopClass = inSet.empty() ? inHeader : inSet;
  if (!ultrasound(*sopClass) || (!inHeader.empty() && !ultrasound(inHeader))) {
    *reason = "not ultrasound image data (SOP class " + UidName(ultrasound(*sopClass) ? inHeader : *sopClass) + ")";
    return false;
  }
  const gdcm::Tag recognitionTag(0x0008, 0x0010);
  if (set.FindDataElement(recognitionTag) && !set.GetDataElement(recognitionTag).IsEmpty()) {
    const gdcm::ByteValue* value = set.GetDataElement(recognitionTag).GetByteValue();
    const std::string code = value && value->GetPointer() ? std::string(value->GetPointer(), value->GetLength()) : "";
    if (code.rfind("ACR-NEMA", 0) != 0 && code.rfind("ACRNEMA", 0) != 0) {
      *reason = "its Recognition Code (0008,0010) does not name ACR-NEMA";
      return false;
    }
  }
  return true;
}

// GDCM's image reading asserts on some inconsistent image pixel modules (an unknown photometric
// interpretation, samples that do not match it); those this reader would refuse anyway are
// refused before GDCM reads them, by what the module says.
bool CheckPixelModule(const gdcm::DataSet& set, std::string* reason) {
  static const char* const kPlayed[] = {"MONOCHROME1", "MONOCHROME2", "PALETTE COLOR", "RGB",
                                        "YBR_FULL",    "YBR_FULL_422", "YBR_ICT",      "YBR_RCT"};
  // As GDCM parses it: padded with spaces only (another pad, a tab say, makes its reader assert).
  const gdcm::Tag photometricTag(0x0028, 0x0004);
  const gdcm::ByteValue* photometricValue =
      set.FindDataElement(photometricTag) ? set.GetDataElement(photometricTag).GetByteValue() : nullptr;
  std::string photometric;
  if (photometricValue && photometricValue->GetPointer())
    photometric.assign(photometricValue->GetPointer(), photometricValue->GetLength());
  while (!photometric.empty() && (photometric.back() == ' ' || photometric.back() == '\0')) photometric.pop_back();
  const auto played = std::find_if(std::begin(kPlayed), std::end(kPlayed), [&](const char* name) { return photometric == name; });
  const long samples = BinaryOf(set, 0x0028, 0x0002).Unsigned16(0);
  const long rows = BinaryOf(set, 0x0028, 0x0010).Unsigned16(0);
  const long columns = BinaryOf(set, 0x0028, 0x0011).Unsigned16(0);
  const long allocated = BinaryOf(set, 0x0028, 0x0100).Unsigned16(0);
  const long stored = BinaryOf(set, 0x0028, 0x0101).Unsigned16(0);
  const long high = BinaryOf(set, 0x0028, 0x0102).Unsigned16(0);
  const long representation = BinaryOf(set, 0x0028, 0x0103).Unsigned16(0);
  const std::string framesText = TextOf(set, 0x0028, 0x0008);
  const std::vector<double> frames = NumbersOf(framesText);
  if (played == std::end(kPlayed)) {
    *reason = "photometric interpretation " + (photometric.empty() ? std::string("none") : photometric) + " is not played";
    return false;
  }
  const long wanted = photometric.rfind("MONOCHROME", 0) == 0 || photometric == "PALETTE COLOR" ? 1 : 3;
  if (samples != wanted || (allocated != 8 && allocated != 16) || stored < 1 || stored > allocated ||
      high != stored - 1 || (representation != 0 && representation != 1) || rows < 1 || columns < 1 ||
      (!framesText.empty() && (frames.size() != 1 || frames[0] < 1 || frames[0] > kMaxFrames ||
                               frames[0] != std::floor(frames[0])))) {
    *reason = "image pixel description not played (" + photometric + ", " + std::to_string(samples) + " samples, " +
              std::to_string(allocated) + " bits allocated, " + std::to_string(stored) + " stored)";
    return false;
  }
  if (wanted == 3 && BinaryOf(set, 0x0028, 0x0006).Unsigned16(0) > 1) {
    *reason = "planar configuration not 0 or 1";
    return false;
  }
  if (photometric == "PALETTE COLOR") {
    // GDCM takes a table as it is described: 8-bit indices into at most 256 entries from index 0,
    // each entry one byte or one word as its descriptor says, and segmented tables not at all.
    if (allocated != 8) {
      *reason = "PALETTE COLOR with 16-bit indices is not played";
      return false;
    }
    for (uint16_t table = 0; table < 3; ++table) {
      const Binary descriptor = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1101 + table));
      const Binary data = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1201 + table));
      const long entries = descriptor.Unsigned16(0), bits = descriptor.Unsigned16(2);
      if (descriptor.length != 6 || entries < 1 || entries > 256 || descriptor.Unsigned16(1) != 0 ||
          (bits != 8 && bits != 16) || !data.bytes || data.length != static_cast<size_t>(entries * bits / 8) ||
          set.FindDataElement(gdcm::Tag(0x0028, static_cast<uint16_t>(0x1221 + table)))) {
        *reason = "PALETTE COLOR without a usable lookup table";
        return false;
      }
    }
  }
  return true;
}

// Parts of a file that GDCM reads along with the image and asserts on when malformed: an icon
// image, curves and overlays. None is shown here. An icon is let through when its pixel module
// is one this reader plays, overlays when each carries its own bits and only the elements GDCM
// knows, curves (retired) never.
bool CheckAnnotations(const gdcm::DataSet& set, std::string* reason) {
  const gdcm::Tag iconTag(0x0088, 0x0200);
  if (set.FindDataElement(iconTag)) {
    std::string fault;
    gdcm::SmartPointer<gdcm::SequenceOfItems> icons = ItemsOf(set.GetDataElement(iconTag), &fault);
    if (icons && (icons->GetNumberOfItems() < 1 || !CheckPixelModule(icons->GetItem(1).GetNestedDataSet(), &fault))) {
      *reason = "an icon image GDCM cannot read";
      return false;
    }
  }
  static const uint16_t kOverlayElements[] = {0x0000, 0x0010, 0x0011, 0x0015, 0x0022, 0x0040, 0x0045, 0x0050,
                                              0x0051, 0x0100, 0x0102, 0x1301, 0x1302, 0x1303, 0x1500, 0x3000};
  int overlays = 0;
  uint16_t lastGroup = 0;
  for (const gdcm::DataElement& element : set.GetDES()) {
    const gdcm::Tag tag = element.GetTag();
    if (tag.GetGroup() < 0x5000 || tag.GetGroup() > 0x60FF || tag.IsPrivate()) continue;
    if (tag.GetGroup() <= 0x50FF) {
      *reason = "retired curve data (group 50xx) is not played";
      return false;
    }
    if (tag.GetGroup() < 0x6000) continue;
    const bool known = std::find(std::begin(kOverlayElements), std::end(kOverlayElements), tag.GetElement()) !=
                       std::end(kOverlayElements);
    if (tag.GetGroup() != lastGroup) ++overlays;
    lastGroup = tag.GetGroup();
    if (!known || element.IsEmpty() || overlays > 16 || !BinaryOf(set, tag.GetGroup(), 0x3000).length) {
      *reason = "an overlay GDCM cannot read";
      return false;
    }
  }
  return true;
}

class DicomRecording : public Recording {
 public:
  explicit DicomRecording(std::unique_ptr<std::istream> stream) : m_Stream(std::move(stream)) {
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
  bool ReadFrameRegion(long frame, std::string* fault);

  std::unique_ptr<std::istream> m_Stream;
  gdcm::ImageRegionReader m_Reader;
  int m_Width = 0, m_Height = 0, m_Samples = 1, m_Bytes = 1, m_BitsStored = 8;
  bool m_Signed = false;
  bool m_Planar = false;
  bool m_Invert = false;  // MONOCHROME1
  bool m_Ybr = false;     // stored as YBR_FULL, turned into RGB here
  std::vector<char> m_Decoded;  // one frame as the reader gives it
  // Compressed frames are taken from the file by their items and decoded here (JPEG, RLE, JPEG-LS
  // and JPEG 2000, see JpegFrames.h, RleFrames.h, JpegLsFrames.h and Jpeg2000Frames.h): GDCM's
  // region reader asserts on damaged items, and its JPEG-LS and JPEG 2000 codecs leak on them.
  // Native frames go through the region reader.
  enum class Decoder { kRegionReader, kJpeg, kRle, kJpegLs, kJpeg2000 } m_Decoder = Decoder::kRegionReader;
  std::vector<DicomFragment> m_Fragments;                  // the basic offset table first
  std::vector<std::pair<size_t, size_t>> m_FrameFragments;  // first item and count of each frame
  std::vector<unsigned char> m_Compressed;                 // one frame's items
  gdcm::PixelFormat m_Format;
  gdcm::PhotometricInterpretation m_Photometric;
  std::string m_Spacing;        // for the description
};

bool DicomRecording::Open(std::string* reason) {
  std::string fault, transferSyntax, sopClass;
  if (!CheckDicomStructure(*m_Stream, &transferSyntax, &fault, &m_Fragments)) {
    *reason = "not a well-formed DICOM file (" + fault + ")";
    return false;
  }
  if (transferSyntax == "1.2.840.10008.1.2.1.99") {
    *reason = "transfer syntax " + UidName(transferSyntax) + " cannot be decoded";
    return false;
  }
  try {
    // The header alone first: GDCM's image reading asserts, when it takes a multi-frame
    // ultrasound file's spacing, unless the first ultrasound region holds one Physical Delta X and
    // one Physical Delta Y; such a file is refused here instead.
    gdcm::Reader header;
    header.SetStream(*m_Stream);
    if (!header.ReadUpToTag(gdcm::Tag(0x7FE0, 0x0010))) {
      *reason = "not a DICOM image file GDCM can read";
      return false;
    }
    const gdcm::DataSet& set = header.GetFile().GetDataSet();
    if (!CheckElementForms(set, 0, reason) || !CheckIdentity(header.GetFile(), &sopClass, reason) ||
        !CheckPixelModule(set, reason) || !CheckAnnotations(set, reason))
      return false;
    const gdcm::Tag regionsTag(0x0018, 0x6011);
    if (set.FindDataElement(regionsTag)) {
      std::string fault;
      gdcm::SmartPointer<gdcm::SequenceOfItems> regions = ItemsOf(set.GetDataElement(regionsTag), &fault);
      if (!fault.empty()) {
        *reason = "its ultrasound regions do not hold together (" + fault + ")";
        return false;
      }
      const bool usable = regions && regions->GetNumberOfItems() >= 1 &&
                          BinaryOf(regions->GetItem(1).GetNestedDataSet(), 0x0018, 0x602C).length == 8 &&
                          BinaryOf(regions->GetItem(1).GetNestedDataSet(), 0x0018, 0x602E).length == 8;
      if (!usable) {
        *reason = "its first ultrasound region lacks one Physical Delta X and Y, which GDCM needs to read it";
        return false;
      }
    }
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
  if (frames < 1 || frames > kMaxFrames) {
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
  if (m_Decoder != Decoder::kRegionReader && !MapFragments(frames, reason)) return false;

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
    if (x0 >= 0 && y0 >= 0 && x1 >= x0 && y1 >= y0 && x1 < m_Width && y1 < m_Height)
      m_ImageArea = ImageRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0 + 1),
                              static_cast<int>(y1 - y0 + 1)};
    double dx = 0, dy = 0;
    if (BinaryOf(region, 0x0018, 0x6024).Unsigned16(0) == 3 &&
        BinaryOf(region, 0x0018, 0x6026).Unsigned16(0) == 3 &&
        BinaryOf(region, 0x0018, 0x602C).Double(0, &dx) &&
        BinaryOf(region, 0x0018, 0x602E).Double(0, &dy) && dx > 0 && dy > 0) {
      m_SpacingX = dx * 10;
      m_SpacingY = dy * 10;
      m_Spacing = "spacing " + Number(dx * 10) + " x " + Number(dy * 10) + " mm (ultrasound region " + std::to_string(i) + ")";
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
    const Binary descriptor = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1101 + channel));
    const Binary data = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1201 + channel));
    const long entries = descriptor.Unsigned16(0);
    const bool words = descriptor.Unsigned16(2) == 16;
    for (long index = 0; index < 256; ++index) {
      const long at = std::min(index, entries - 1);
      m_Palette[index * 3 + channel] =
          static_cast<unsigned char>(words ? data.Unsigned16(static_cast<size_t>(at)) >> 8 : data.bytes[at]);
    }
  }
}

bool DicomRecording::ReadFrameRegion(long frame, std::string* fault) {
  try {
    gdcm::BoxRegion box;
    box.SetDomain(0, static_cast<unsigned int>(m_Width - 1), 0, static_cast<unsigned int>(m_Height - 1),
                  static_cast<unsigned int>(frame), static_cast<unsigned int>(frame));
    m_Reader.SetRegion(box);
    return m_Reader.ComputeBufferLength() == m_Decoded.size() && m_Reader.ReadIntoBuffer(m_Decoded.data(), m_Decoded.size());
  } catch (const std::exception& error) {
    *fault = error.what();
    return false;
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
    case Decoder::kJpegLs:
      decoded = ReadItems(frame, &fault) &&
                DecodeJpegLs(m_Compressed.data(), m_Compressed.size(), m_Width, m_Height, m_Samples, m_Bytes,
                             reinterpret_cast<unsigned char*>(m_Decoded.data()), &fault);
      break;
    case Decoder::kJpeg2000:
      decoded = ReadItems(frame, &fault) &&
                DecodeJpeg2000(m_Compressed.data(), m_Compressed.size(), m_Width, m_Height, m_Samples, m_Bytes,
                               reinterpret_cast<unsigned char*>(m_Decoded.data()), &fault);
      break;
    case Decoder::kRegionReader: decoded = ReadFrameRegion(frame, &fault); break;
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
    // The stored bits' top eight (the region reader gives native byte order).
    const int shift = std::max(0, m_BitsStored - 8);
    for (size_t i = 0; i < pixels * m_Samples; ++i) {
      uint16_t raw;
      std::memcpy(&raw, in + 2 * i, 2);
      long value = m_Signed ? static_cast<long>(static_cast<int16_t>(raw)) + (1L << (m_BitsStored - 1)) : raw;
      out[i] = static_cast<unsigned char>(std::clamp(value >> shift, 0L, 255L));
    }
  } else if (m_Samples == 3 && m_Planar && m_Decoder == Decoder::kRegionReader) {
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
    m_Stream->clear();
    m_Stream->seekg(m_Fragments[i].offset);
    if (!m_Stream->read(reinterpret_cast<char*>(m_Compressed.data() + at), m_Fragments[i].length)) {
      *reason = "read failed";
      return false;
    }
    at += m_Fragments[i].length;
  }
  return true;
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

std::unique_ptr<Recording> OpenDicomRecording(const std::string& path, std::string* reason) {
  auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*stream) {
    *reason = strerror(errno);
    return nullptr;
  }
  return OpenDicomStream(std::move(stream), reason);
}

std::unique_ptr<Recording> OpenDicomStream(std::unique_ptr<std::istream> stream, std::string* reason) {
  // GDCM's own warnings (missing spacing and the like) are noise on the viewer's console.
  gdcm::Trace::WarningOff();
  gdcm::Trace::DebugOff();
  gdcm::Trace::ErrorOff();
  auto recording = std::make_unique<DicomRecording>(std::move(stream));
  if (!recording->Open(reason)) return nullptr;
  return recording;
}
