// A walk over a DICOM file's element structure (lengths, items, delimiters) before GDCM reads
// it: GDCM's parser asserts on some inconsistent streams (a cut file meta group, an item that
// runs past its sequence), so a file whose structure does not hold together never reaches it.
#pragma once

#include <istream>
#include <string>

// True when every element, item and fragment from the preamble to the end of the pixel data
// lies within the stream and is properly closed; false with the fault otherwise. The transfer
// syntax UID of the file meta group goes to transferSyntax (a deflated data set is not walked).
// The stream is left at its start.
bool CheckDicomStructure(std::istream& in, std::string* transferSyntax, std::string* fault);
