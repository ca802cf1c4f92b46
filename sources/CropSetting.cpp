/*
 * Turns the crop setting's text into a request, and the request into the rectangle a source keeps.
 * ReadCropSetting parses the text if there is any; ResolveCrop joins the request with the area the
 * source names. An empty rectangle means whole frames throughout.
 */
#include "sources/CropSetting.h"

#include "platform/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace {

std::string RectText(const ImageRect& rect) {
  return "x " + std::to_string(rect.x) + ", y " + std::to_string(rect.y) + ", " + std::to_string(rect.width) + " x " +
         std::to_string(rect.height);
}

}  // namespace

bool ParseCrop(const std::string& text, CropRequest* request) {
  *request = CropRequest();
  if (text == "region") {
    request->region = true;
    return true;
  }
  long values[4];
  const char* at = text.c_str();
  for (int i = 0; i < 4; ++i) {
    // strtol alone would skip blanks and take a sign; the digit test refuses " 5" and "-5".
    if (*at < '0' || *at > '9') return false;
    char* end = nullptr;
    errno = 0;
    values[i] = std::strtol(at, &end, 10);
    // The limit also keeps each value within int for the casts below.
    if (errno != 0 || values[i] > 1000000) return false;
    // A comma must follow the first three numbers and the end of the text the fourth, so 0,0,640
    // and 0,0,640,480,1 both fail.
    if (*end != (i < 3 ? ',' : '\0')) return false;
    at = end + (i < 3 ? 1 : 0);
  }
  if (values[2] <= 0 || values[3] <= 0) return false;
  request->rect = ImageRect{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                            static_cast<int>(values[3])};
  return true;
}

CropRequest ReadCropSetting() {
  const std::string text = GetSettingString("QUILLON_CROP");
  CropRequest request;
  if (!text.empty() && !ParseCrop(text, &request))
    std::cout << "Setting QUILLON_CROP=" << text
              << " rejected: it takes x,y,w,h (whole numbers, w and h above 0) or region; whole frames are shown"
              << std::endl;
  return request;
}

ImageRect ResolveCrop(const CropRequest& request, const ImageRect& sourceArea, std::string* line) {
  line->clear();
  if (request.region) {
    if (sourceArea.Empty()) {
      *line = "Crop: region asked for, but the source names no ultrasound region; whole frames are shown";
      return ImageRect();
    }
    *line = "Crop: the ultrasound region, " + RectText(sourceArea) + " of each source frame";
    return sourceArea;
  }
  if (request.rect.Empty()) return ImageRect();
  *line = "Crop: " + RectText(request.rect) + " of each source frame";
  return request.rect;
}
