// The forms in which sources hand frames to the viewer, and the rule that places an image of
// any size in them.
//
// A frame is the memory form of a device-independent bitmap of kFrameWidth x kFrameHeight
// pixels, rows stored top-down (row 0 is the skin line, rows run with depth):
//   8-bit:  40-byte header (biBitCount 8) + 256-entry palette; one palette index per pixel.
//   24-bit: 40-byte header (biBitCount 24), no palette; blue, green, red per pixel, rows padded
//           to 4 bytes.
// The viewer shows frame rows 0..1023 and columns 38..549 (display columns 0..511).
//
// Geometry of an image (its first row on the transducer side): its rows map to frame rows and
// its columns to display columns, with one scale s = min(1024 / height, 512 / width) so nothing
// is cut or distorted; the image starts at row 0 and is centred across the 512 columns; the rest
// is black. Scaling is bilinear, through tables made once per image size.
//
// Spacing follows the same rule: a frame pixel covers 1 / s image pixels, so its spacing is the
// image's spacing / s (0.12 mm image pixels at s = 0.624 are 0.1923 mm frame pixels). It goes
// into the frame's bitmap header (base/FrameSpacing.h).
//
// An image whose pixels are not square (a known spacing x != y) is shown at its true aspect: the
// rows are scaled by sy / m and the columns by sx / m, where m = max(height x sy / 1024, width x
// sx / 512) mm is the spacing of the frame's (square) pixels; the image still fits whole.
#pragma once

#include "base/FrameSpacing.h"
#include "sources/ImageRect.h"
#include "sources/SourceDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace FrameForm {
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 1040;
constexpr int kFirstShownColumn = 38;
constexpr int kShownRows = 1024;
constexpr int kShownColumns = 512;
constexpr int kInfoBytes8 = 40 + 256 * 4;
constexpr int kInfoBytes24 = 40;
constexpr long kRowBytes24 = (kFrameWidth * 3 + 3) / 4 * 4;

// Writes the 40-byte header of a kFrameWidth x kFrameHeight top-down frame of bitCount 8 or 24
// with the frame's spacing (unknown: the resolution is left unset, 0).
void WriteHeader(unsigned char* info, int bitCount, FrameSpacing spacing);
// Sizes frame for an 8-bit frame with the identity gray palette.
void PrepareGray8(SourceFrame* frame);
// Sizes frame for a 24-bit frame.
void PrepareRgb24(SourceFrame* frame);
// Sets the spacing in the header of a prepared frame.
void SetSpacing(SourceFrame* frame, FrameSpacing spacing);

// The spacing of a frame that holds an image of spacing source placed at scale: source / scale;
// unknown stays unknown.
// With columnScale (above 0), the columns' scale apart from the rows'.
FrameSpacing BufferSpacing(FrameSpacing source, double scale, double columnScale = 0.0);

// A spacing as a source takes it from a recording or a sender (mm per column, per row): exactly
// 1 x 1 (what recording tools write when they know nothing), or a side that is not a plausible
// spacing (PlausibleSpacing: 0, negative, not finite, a denormal, 20 mm) is unknown, and an
// unknown one becomes setting (QUILLON_SPACING; unknown when unset).
FrameSpacing GivenSpacing(double x, double y, FrameSpacing setting);
// What a recording or sender gave, for the line that says the spacing is unknown: e.g. "the
// recording gives 1 x 1 mm", "the recording gives none" or "the recording gives 4.94e-322 x
// 4.94e-322 mm, outside 0.001 to 10 mm per pixel".
std::string SpacingGivenText(double x, double y, const std::string& who);
// QUILLON_SPACING ("x,y" in mm, both above 0); unknown when unset, and when the value is not two
// such numbers (said once on the console).
FrameSpacing SpacingSetting();

// A row of RGB pixels in the bitmap's blue, green, red order, on the active vector path
// (base/VectorPath.h; every path gives the same bytes). source and target do not overlap.
void CopyRgbRow(const unsigned char* source, unsigned char* target, int pixels);
}  // namespace FrameForm

// Places images of one size into frames by the geometry rule. The tables are remade only when
// the image size changes. At scale 1 rows are copied; the black rest of a frame is written only
// when that frame was last filled by this fitter with another geometry or form (or never).
class ImageFitter {
 public:
  // Writes image (height rows of width pixels, components 1 = gray or 3 = red, green, blue
  // interleaved, rowBytes apart) into frame: an 8-bit gray frame for 1 component, a 24-bit one
  // for 3. False (frame untouched) for an empty image, other components or an image larger than
  // kMaxSide on a side.
  bool Fit(const unsigned char* image, int width, int height, int components, long rowBytes, SourceFrame* frame);
  // The same for an image of palette indices: an 8-bit frame with that palette (red, green, blue
  // per entry, 256 entries), each pixel the nearest index (indices do not blend).
  bool FitIndexed(const unsigned char* image, int width, int height, long rowBytes, const unsigned char* palette,
                  SourceFrame* frame);
  // Keeps only this rectangle of every image (clipped to it) before the geometry rule; empty:
  // the whole image. An image the rectangle misses is not fitted.
  void SetCrop(const ImageRect& crop) { m_Crop = crop; }
  // Why the last Fit or FitIndexed that returned false did not fit its image, in words for the
  // operator ("crop 900,900,10,10 lies outside the 820 x 616 frame").
  const std::string& Refusal() const { return m_Refusal; }
  // The images' spacing (mm per column, per row): a known one that is not square scales the two
  // axes apart (the geometry rule above); unknown or square: one scale, as for any image.
  void SetSpacing(FrameSpacing spacing);
  // The frame row (top-edge coordinates, fractional) where a row of the uncropped image lies.
  double FrameRow(double imageRow) const;

  static constexpr int kMaxSide = 16384;

  // The geometry of the last fitted size: scale and the frame area the image covers.
  double Scale() const { return m_Scale; }              // of the rows
  double ColumnScale() const { return m_ColumnScale; }  // the same unless the pixels are not square
  int FirstColumn() const { return m_FirstColumn; }  // display column of the image's left edge
  int Columns() const { return static_cast<int>(m_Columns.size()); }
  int Rows() const { return static_cast<int>(m_Rows.size()); }

 private:
  // One output coordinate: the two source indices it blends and the weight of the second (/256).
  struct Tap {
    int first;
    int second;
    int weight;
  };
  void MakeTables(int width, int height);
  static bool SquarePixels(FrameSpacing spacing);
  // True when frame was last filled by this fitter with the current tables and form: its rest
  // is still black. Remembers frame as filled so from now on.
  bool RestIsBlack(const SourceFrame* frame, int components);
  void BlendRow(const unsigned char* above, const unsigned char* below, int weight, int components, unsigned char* out);
  bool Crop(const unsigned char** image, int* width, int* height, int components, long rowBytes) const;

  // Says why an image of that size and components is not fitted into m_Refusal; false then.
  bool Fits(const unsigned char* image, int width, int height, int components, long rowBytes);

  ImageRect m_Crop;
  std::string m_Refusal;
  int m_Width = 0;
  int m_Height = 0;
  double m_Scale = 0.0;
  double m_ColumnScale = 0.0;
  FrameSpacing m_Spacing;        // as SetSpacing took it; unknown when square
  FrameSpacing m_TablesSpacing;  // what the tables were made for
  int m_FirstColumn = 0;
  std::vector<Tap> m_Rows;     // per output row (from frame row 0)
  std::vector<Tap> m_Columns;  // per output column (from display column m_FirstColumn)
  // The column taps as an RGB row blends them: the two pixels' first values in m_Line, and the
  // weight pair (256 - weight, weight) four times over, as one vector multiply takes it.
  struct RgbStep {
    int32_t first;
    int32_t second;
    int32_t unused[2];
    uint32_t weights[4];
  };
  std::vector<RgbStep> m_RgbSteps;
  std::vector<uint16_t> m_Line;  // one vertically blended source row, per component, x256
  // Frames filled since the tables were made: where their pixels were, and their form.
  struct Filled {
    const SourceFrame* frame = nullptr;
    const unsigned char* bits = nullptr;
    int components = 0;
  };
  Filled m_Filled[4];
  int m_NextFilled = 0;
};
