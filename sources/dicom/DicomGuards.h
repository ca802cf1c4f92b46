// The checks that keep GDCM from ending the process on a file's header. Debian's GDCM asserts
// (and so aborts) on some inconsistent headers when it reads an image from them; each check here
// refuses, by what the file says, a header that would make it do so. The byte-level walk that
// comes first, before GDCM parses anything, is DicomStructure.h; the reading itself is
// DicomRecording.cpp.
#pragma once

#include <gdcmDataElement.h>
#include <gdcmFile.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmSmartPointer.h>

#include <string>

// Cine loops of more frames are refused.
constexpr long kMaxDicomFrames = 1000000;

// A sequence's items. A value still held as bytes (implicit little endian, or written as UN) is
// parsed by GDCM when asked for, and it asserts on some malformed ones: such values are walked
// first, and give no items when they do not hold together (the fault says why).
gdcm::SmartPointer<gdcm::SequenceOfItems> ItemsOf(const gdcm::DataElement& element, std::string* fault);

// The header (up to the pixel data, as gdcm::Reader::ReadUpToTag gives it) of a file GDCM may
// read as an ultrasound image: every element in the form its dictionary gives, an ultrasound SOP
// class (which goes to sopClass), an image pixel module this reader plays with a frame count
// of 1 to kMaxDicomFrames, an icon image, overlays and curves GDCM reads without asserting, and
// a first ultrasound region with its Physical Delta X and Y. False with the reason otherwise.
bool CheckHeaderForImageReading(const gdcm::File& file, std::string* sopClass, std::string* reason);
