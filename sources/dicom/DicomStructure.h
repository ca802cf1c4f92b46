// A walk over a DICOM file's element structure (lengths, items, delimiters) before GDCM reads
// it: GDCM's parser asserts on some inconsistent streams (a cut file meta group, an item that
// runs past its sequence), so a file whose structure does not hold together never reaches it.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// One item of encapsulated pixel data: where its value starts in the file and its length.
struct DicomFragment {
  long long offset = 0;
  uint32_t length = 0;
};

// True when every element, item and fragment from the preamble to the end of the pixel data
// lies within the stream and is properly closed; false with the fault otherwise. The transfer
// syntax UID of the file meta group goes to transferSyntax (a deflated data set is not walked).
// The items of the data set's own encapsulated pixel data, the basic offset table first, go to
// fragments when it is given. The stream is left at its start.
bool CheckDicomStructure(std::istream& in, std::string* transferSyntax, std::string* fault,
                         std::vector<DicomFragment>* fragments = nullptr);

// True when a sequence's value held as bytes (a sequence in an implicit little endian data set,
// or one written as UN) is items of implicit little endian elements that hold together as the
// file's structure must; GDCM parses such a value when asked for its items, and asserts on some.
bool CheckSequenceValue(const char* data, size_t size, std::string* fault);
