/*
 * Turns GDCM elements into text, numbers and names, answering with an empty, -1 or false result
 * when an element is missing or its value cannot be used. BinaryOf gives a view of an element's
 * bytes, which DicomBinary's readers index as 16-, 32- or 64-bit values; NumbersOf splits
 * multi-valued text such as TextOf returns.
 */
#include "sources/dicom/DicomValues.h"

#include "base/Text.h"

#include <gdcmUIDs.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

std::string TextOf(const gdcm::DataSet& set, uint16_t group, uint16_t element) {
  const gdcm::Tag tag(group, element);
  if (!set.FindDataElement(tag)) return "";
  const gdcm::ByteValue* value = set.GetDataElement(tag).GetByteValue();
  if (!value || !value->GetPointer()) return "";
  std::string text(value->GetPointer(), value->GetLength());
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  return Trim(text);
}

// One bad part empties the whole result, so values never shift position: 0.5\0.25 gives two
// numbers, 0.5\x gives none.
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

// Starts at the last byte, so little endian bytes 34 12 build up as 0x12, then 0x1234, on any
// host. The range must be checked beforehand, as the readers below do with Has.
uint64_t DicomBinary::At(size_t offset, size_t size) const {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = bytes[offset + size - 1 - i];
    value = value << 8 | byte;
  }
  return value;
}

long DicomBinary::Unsigned16(size_t index) const {
  return Has(index * 2, 2) ? static_cast<long>(At(index * 2, 2)) : -1;
}

long long DicomBinary::Unsigned32(size_t index) const {
  return Has(index * 4, 4) ? static_cast<long long>(At(index * 4, 4)) : -1;
}

bool DicomBinary::Double(size_t index, double* value) const {
  if (!Has(index * 8, 8)) return false;
  const uint64_t bits = At(index * 8, 8);
  std::memcpy(value, &bits, sizeof *value);
  return std::isfinite(*value);
}

// bytes points into the data set's own value, not a copy, so the result holds only as long as set
// keeps that element.
DicomBinary BinaryOf(const gdcm::DataSet& set, uint16_t group, uint16_t element) {
  DicomBinary binary;
  const gdcm::Tag tag(group, element);
  if (!set.FindDataElement(tag)) return binary;
  const gdcm::ByteValue* value = set.GetDataElement(tag).GetByteValue();
  if (!value || !value->GetPointer()) return binary;
  binary.bytes = reinterpret_cast<const unsigned char*>(value->GetPointer());
  binary.length = value->GetLength();
  return binary;
}

std::string UidName(const std::string& uid) {
  gdcm::UIDs uids;
  if (uids.SetFromUID(uid.c_str()) && uids.GetName() && *uids.GetName()) return uids.GetName();
  return uid.empty() ? "none" : uid;
}
