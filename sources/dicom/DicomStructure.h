// A walk over a DICOM file's element structure (lengths, items, delimiters) before GDCM reads
// it: GDCM's parser asserts on some inconsistent streams (a cut file meta group, an item that
// runs past its sequence), so a file whose structure does not hold together never reaches it.
// The checks on what the elements say come after, in DicomGuards.h.
//
// The bytes walked (the file meta group always explicit little endian; the data set in the
// transfer syntax it names):
//
//   0     128 bytes preamble, then "DICM"
//   132   elements, each   group (2) element (2)  VR (2, explicit)  length
//           explicit, short VRs (US, UI, DS, ...):   length 2 bytes
//           explicit, OB OW OF OD OL OV SQ UN UT UC UR SV UV:   2 reserved zero bytes, length 4
//           implicit little endian:   no VR, length 4
//         a length of FFFFFFFF (undefined) only for SQ, UN and encapsulated pixel data
//   items FFFE,E000 length 4, then a nested data set (sequences) or a fragment's bytes (pixel
//         data); an undefined-length item ends at FFFE,E00D 00000000, an undefined-length
//         sequence or pixel data at FFFE,E0DD 00000000
//
// Encapsulated pixel data (7FE0,0010): the basic offset table (an item, maybe empty), then one
// item per frame (or several for a single frame). Native pixel data: one value of defined
// length, the frames one after the other, each rows x columns x samples x bytes per sample.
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

// The data set's own native pixel data (a value of defined length): where its value starts in
// the file, its length, and whether it is written as OW (16-bit words, whose bytes a big-endian
// file swaps even when the pixels are 8-bit). offset -1: none.
struct DicomNativePixels {
  long long offset = -1;
  long long length = 0;
  bool words = false;
};

// True when every element, item and fragment from the preamble to the end of the pixel data
// lies within the stream and is properly closed; false with the fault otherwise. The transfer
// syntax UID of the file meta group goes to transferSyntax (a deflated data set is not walked).
// The items of the data set's own encapsulated pixel data, the basic offset table first, go to
// fragments when it is given, its native pixel data to native. The stream is left at its start.
bool CheckDicomStructure(std::istream& in, std::string* transferSyntax, std::string* fault,
                         std::vector<DicomFragment>* fragments = nullptr, DicomNativePixels* native = nullptr);

// True when a sequence's value held as bytes (a sequence in an implicit little endian data set,
// or one written as UN) is items of implicit little endian elements that hold together as the
// file's structure must; GDCM parses such a value when asked for its items, and asserts on some.
bool CheckSequenceValue(const char* data, size_t size, std::string* fault);
