// Element values of a data set GDCM has read, taken without trusting them: a missing element,
// a value of another length or a number that does not parse gives "none" (empty, -1, false),
// never an exception or a read past the value.
#pragma once

#include <gdcmDataSet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A text value without its padding (spaces; a UI's zero byte); empty when absent.
std::string TextOf(const gdcm::DataSet& set, uint16_t group, uint16_t element);

// The numbers of a multi-valued DS or IS value ("0\40\60"); empty when any is not a finite number.
std::vector<double> NumbersOf(const std::string& text);

// A binary value's bytes. GDCM turns a big-endian data set's values to little endian as it reads
// them, so the accessors read little endian.
struct DicomBinary {
  const unsigned char* bytes = nullptr;
  size_t length = 0;

  bool Has(size_t offset, size_t size) const { return bytes && offset + size <= length; }
  // The index-th 16- or 32-bit unsigned value; -1 when the value is shorter.
  long Unsigned16(size_t index) const;
  long long Unsigned32(size_t index) const;
  // The index-th double; false when the value is shorter or the number is not finite.
  bool Double(size_t index, double* value) const;

 private:
  uint64_t At(size_t offset, size_t size) const;
};

DicomBinary BinaryOf(const gdcm::DataSet& set, uint16_t group, uint16_t element);

// The registered name of a UID, else the UID itself ("none" when empty).
std::string UidName(const std::string& uid);
