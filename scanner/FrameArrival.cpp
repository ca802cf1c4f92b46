// The frame event: the scanner's 8-bit palette frame becomes RGB pixels in the display buffer
// (complemented) and in the FrameProcessor (as is), then drives detection and capture.
#include "processing/FrameProcessor.h"
#include "scanner/InvisibleDialog.h"

#include <cstdlib>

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

  // A frame too small for the window would be read past its end: it is not transferred.
  if (info && bits && info->biBitCount == 8 && FrameCoversTransferWindow(*info)) {
    const RGBQUAD* palette = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const unsigned char*>(info) + 40);
    const long skip = info->biWidth - kColumns;
    const unsigned char* source = bits + kFirstByte;
    unsigned char* target = m_DisplayBuffer;
    FrameProcessor& frame = *m_FrameProcessor;
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        const RGBQUAD entry = palette[*source++];  // a copy: the stores below may alias it
        target[0] = static_cast<unsigned char>(255 - entry.rgbRed);
        target[1] = static_cast<unsigned char>(255 - entry.rgbGreen);
        target[2] = static_cast<unsigned char>(255 - entry.rgbBlue);
        target += 3;
        frame.PutPixel(entry.rgbRed, entry.rgbGreen, entry.rgbBlue);
      }
      source += skip;
    }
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
