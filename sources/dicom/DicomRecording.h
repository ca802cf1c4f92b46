// DICOM ultrasound images (single-frame and multi-frame cine loops) as recordings, read with
// GDCM one frame at a time: the pixel data stays in the file and each Read decodes only the
// frame asked for, so memory holds one decoded frame and at most one frame's compressed data.
#pragma once

#include "sources/replay/Recording.h"

#include <istream>
#include <memory>
#include <string>

// True when the file at path begins as a DICOM file does (the 128-byte preamble, then "DICM").
bool LooksLikeDicom(const std::string& path);

// Opens a DICOM ultrasound image file; nullptr with the reason when it is not ultrasound image
// data or cannot be decoded.
std::unique_ptr<Recording> OpenDicomRecording(const std::string& path, std::string* reason);

// The same over any stream (a file's bytes already in memory).
std::unique_ptr<Recording> OpenDicomStream(std::unique_ptr<std::istream> stream, std::string* reason);
