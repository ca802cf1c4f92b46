// QUILLON_CROP: the part of each source frame that reaches the geometry rule, so that a whole
// scanner screen (text, ECG trace, colour bar) can be narrowed to its picture.
#pragma once

#include "sources/ImageRect.h"

#include <string>

struct CropRequest {
  bool region = false;  // "region": the image area the source itself names
  ImageRect rect;       // "x,y,w,h"; empty with region or without a crop
};

// Parses a QUILLON_CROP value; false for text that is neither x,y,w,h (w and h above 0) nor
// "region".
bool ParseCrop(const std::string& text, CropRequest* request);

// Reads the setting; a value that cannot be read is said once on the console and gives no crop.
CropRequest ReadCropSetting();

// The rectangle a source keeps, given the image area it knows (empty when none), and the line
// that says so (empty without a crop).
ImageRect ResolveCrop(const CropRequest& request, const ImageRect& sourceArea, std::string* line);
