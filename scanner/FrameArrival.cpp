// The frame event: the scanner's 8-bit palette frame (or a 24-bit frame from a source that has
// true colour) becomes RGB pixels in the display buffer (complemented) and in the
// FrameProcessor (as is), then drives detection and capture.
#include "processing/FrameProcessor.h"
#include "platform/MessagePump.h"
#include "scanner/FrameSpacing.h"
#include "scanner/InvisibleDialog.h"
#include "shell/FrameAccounting.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The transfer reads 1024 rows of 512 pixels starting 38 bytes into the pixel block.
const int kRows = 1024;
const int kColumns = 512;
const int kFirstByte = 38;

bool FrameCoversTransferWindow(const BITMAPINFOHEADER& header) {
  return header.biWidth >= kFirstByte + kColumns && std::labs(header.biHeight) >= kRows;
}

}  // namespace

void InvisibleDialog::OnFrameArrived() {
  const BITMAPINFOHEADER* info = reinterpret_cast<const BITMAPINFOHEADER*>(m_TTFrameReceiver.GetFrameBitmapInfo());
  const unsigned char* bits = reinterpret_cast<const unsigned char*>(m_TTFrameReceiver.GetFrameBits());
  m_FrameProcessor->BeginFrame(m_TTFrameReceiver.GetFrameAcquisitionTime());
  frameAccounting.FrameDelivered();

  // A frame too small for the window would be read past its end: it is not transferred.
  const bool taken = info && bits && (info->biBitCount == 8 || info->biBitCount == 24) && FrameCoversTransferWindow(*info);
  if (taken && info->biBitCount == 8) {
    const RGBQUAD* palette = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const unsigned char*>(info) + 40);
    // The palette as R | G << 8 | B << 16 words, made once per frame: a pixel is then one load,
    // and its complemented display pixel one 4-byte store (little-endian: red first).
    std::uint32_t colors[256];
    for (int k = 0; k < 256; ++k)
      colors[k] = palette[k].rgbRed | palette[k].rgbGreen << 8 | static_cast<std::uint32_t>(palette[k].rgbBlue) << 16;
    const long skip = info->biWidth - kColumns;
    const unsigned char* source = bits + kFirstByte;
    unsigned char* target = m_DisplayBuffer;
    FrameProcessor& frame = *m_FrameProcessor;
    const auto transfer = [&](std::size_t shownBytes) {
      const std::uint32_t rgb = colors[*source++];
      const std::uint32_t shown = ~rgb;
      std::memcpy(target, &shown, shownBytes);
      target += 3;
      frame.PutPixel(static_cast<unsigned char>(rgb), static_cast<unsigned char>(rgb >> 8),
                     static_cast<unsigned char>(rgb >> 16));
    };
    for (int row = 0; row < kRows; ++row) {
      // Four bytes a pixel, the fourth overwritten by the next pixel; the row's last pixel takes
      // three, so the last row ends exactly at the buffer's end.
      for (int column = 0; column < kColumns - 1; ++column) transfer(4);
      transfer(3);
      source += skip;
    }
  } else if (taken) {
    // Blue, green, red per pixel, rows padded to 4 bytes; the same window, no palette.
    const long rowBytes = (static_cast<long>(info->biWidth) * 3 + 3) / 4 * 4;
    unsigned char* target = m_DisplayBuffer;
    FrameProcessor& frame = *m_FrameProcessor;
    for (int row = 0; row < kRows; ++row) {
      const unsigned char* source = bits + row * rowBytes + 3 * kFirstByte;
      for (int column = 0; column < kColumns; ++column, source += 3, target += 3) {
        const unsigned char red = source[2], green = source[1], blue = source[0];
        target[0] = static_cast<unsigned char>(~red);
        target[1] = static_cast<unsigned char>(~green);
        target[2] = static_cast<unsigned char>(~blue);
        frame.PutPixel(red, green, blue);
      }
    }
  }
  if (taken) {
    frameAccounting.FrameTaken(GetMessageQueuedTime());
    SetLastFrameSpacing(SpacingOfBitmap(*info));
  }

  if (m_FrameProcessor->m_DetectVessels) {
    m_FrameProcessor->AccumulateDoppler();
    if (m_FrameProcessor->m_DopplerFrameCount >= 10) {
      m_TTAutomate.SetImagingMode(0);
      m_FrameProcessor->m_DetectVessels = false;
      m_FrameProcessor->DetectVessels();
    }
  }
  m_FrameProcessor->SaveFrame();
  m_NewFrame = true;
  m_TTFrameReceiver.FrameDone();
}
