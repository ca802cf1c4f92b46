#include "sources/dicom/DicomGuards.h"

#include "sources/dicom/DicomStructure.h"
#include "sources/dicom/DicomValues.h"

#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

// Ultrasound Multi-frame Image Storage, Ultrasound Image Storage and their retired forms.
const char* const kUltrasoundClasses[] = {"1.2.840.10008.5.1.4.1.1.3.1", "1.2.840.10008.5.1.4.1.1.6.1",
                                          "1.2.840.10008.5.1.4.1.1.3", "1.2.840.10008.5.1.4.1.1.6"};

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
  // The frame count first: a file that claims none, billions, or text has nothing wrong with its pixels.
  if (!framesText.empty() && (frames.size() != 1 || frames[0] < 1 || frames[0] > kMaxDicomFrames ||
                              frames[0] != std::floor(frames[0]))) {
    *reason = "Number of Frames (0028,0008) is \"" + framesText + "\"; 1 to " + std::to_string(kMaxDicomFrames) +
              " frames play";
    return false;
  }
  if (samples != wanted || (allocated != 8 && allocated != 16) || stored < 1 || stored > allocated ||
      high != stored - 1 || (representation != 0 && representation != 1) || rows < 1 || columns < 1) {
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
      const DicomBinary descriptor = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1101 + table));
      const DicomBinary data = BinaryOf(set, 0x0028, static_cast<uint16_t>(0x1201 + table));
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

// GDCM's image reading asserts, when it takes a multi-frame ultrasound file's spacing, unless the
// first ultrasound region holds one Physical Delta X and one Physical Delta Y.
bool CheckRegions(const gdcm::DataSet& set, std::string* reason) {
  const gdcm::Tag regionsTag(0x0018, 0x6011);
  if (!set.FindDataElement(regionsTag)) return true;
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
  return true;
}

}  // namespace

gdcm::SmartPointer<gdcm::SequenceOfItems> ItemsOf(const gdcm::DataElement& element, std::string* fault) {
  const gdcm::ByteValue* value = element.GetByteValue();
  if (value && value->GetPointer() && value->GetLength() > 0 &&
      !CheckSequenceValue(value->GetPointer(), value->GetLength(), fault))
    return nullptr;
  return element.GetValueAsSQ();
}

bool CheckHeaderForImageReading(const gdcm::File& file, std::string* sopClass, std::string* reason) {
  const gdcm::DataSet& set = file.GetDataSet();
  return CheckElementForms(set, 0, reason) && CheckIdentity(file, sopClass, reason) && CheckPixelModule(set, reason) &&
         CheckAnnotations(set, reason) && CheckRegions(set, reason);
}
