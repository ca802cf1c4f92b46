/*
 * Checks and decodes JPEG frames held in memory. ReadJpegHeader is a plain walk over the marker
 * segments that never calls libjpeg and stops at the first scan, so it says nothing about the
 * compressed data after it. DecodeJpeg8 hands the whole stream to libjpeg and turns its fatal
 * errors into a false return: the error and progress callbacks jump back into DecodeJpeg8 with
 * longjmp, carrying their state in a JpegError that info.err points to.
 */
#include "sources/dicom/JpegFrames.h"
#include "sources/dicom/FrameFault.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace {

unsigned Big16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// The manager must stay the first member: libjpeg only knows a jpeg_error_mgr pointer, and the
// callbacks cast it back to the whole JpegError.
struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
  bool tooManyScans;
};

// libjpeg requires that error_exit does not return, so control leaves through the jump buffer set
// in DecodeJpeg8.
[[noreturn]] void JpegFail(j_common_ptr info) {
  longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Warnings (corrupt data, a premature end) are not printed: the frame shows what could be decoded.
void JpegMessage(j_common_ptr, int) {}

// A progressive stream may hold any number of scans, each a pass over the whole frame.
constexpr int kMaxScans = 100;

// Runs as libjpeg's progress monitor while it decodes. The flag tells the landing code that
// libjpeg has no message of its own for this stop. Scan 100 still passes, scan 101 jumps.
void CountScans(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxScans) {
    JpegError* error = reinterpret_cast<JpegError*>(info->err);
    error->tooManyScans = true;
    longjmp(error->jump, 1);
  }
}

}  // namespace

// On false the header may already be partly filled, since fields are stored before they are
// checked.
bool ReadJpegHeader(const unsigned char* data, size_t size, JpegHeader* header, std::string* fault) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return Refuse(fault, "no JPEG start of image");
  size_t at = 2;
  int frames = 0;
  for (;;) {
    if (at >= size || data[at] != 0xFF) return Refuse(fault, "bytes between JPEG marker segments");
    while (at < size && data[at] == 0xFF) ++at;  // fill bytes
    // The marker code and its two length bytes must be readable before they are used.
    if (at + 3 > size) return Refuse(fault, "JPEG stream ends before its first scan");
    const int marker = data[at];
    const unsigned length = Big16(data + at + 1);
    const unsigned char* segment = data + at + 3;  // after the length
    // The length counts its own two bytes but not the marker. With the marker code at 3 and a
    // length of 16, the payload is bytes 6 to 19 and the next segment starts at 20.
    if (length < 2 || at + 1 + length > size) return Refuse(fault, "JPEG marker segment runs past the stream");
    const unsigned bytes = length - 2;
    if (marker >= 0xC0 && marker <= 0xC3) {
      // Six bytes are needed to read up to the component count in segment[5].
      if (++frames > 1 || bytes < 6) return Refuse(fault, "JPEG frame header repeated or short");
      header->frameMarker = marker;
      header->precision = segment[0];
      header->height = static_cast<int>(Big16(segment + 1));
      header->width = static_cast<int>(Big16(segment + 3));
      header->components = segment[5];
      // Each component adds three bytes: 9 in all for gray, 15 for three components.
      if (bytes != 6u + 3u * header->components) return Refuse(fault, "JPEG frame header of the wrong length");
      if (header->components != 1 && header->components != 3)
        return Refuse(fault, "JPEG stream of " + std::to_string(header->components) + " components");
      if (header->width < 1 || header->height < 1) return Refuse(fault, "JPEG frame without a size");
    } else if (marker == 0xE0) {
      if (bytes >= 14 && std::memcmp(segment, "JFIF", 5) == 0 && segment[5] != 1)
        return Refuse(fault, "JFIF version " + std::to_string(segment[5]));
    } else if (marker == 0xEE) {
      if (bytes >= 12 && std::memcmp(segment, "Adobe", 5) == 0 && segment[11] > 1)
        return Refuse(fault, "unknown Adobe colour transform");
    } else if (marker == 0xDA) {
      // A second frame header has already been refused, so this catches a scan with none.
      if (frames != 1) return Refuse(fault, "JPEG scan before a frame header");
      return true;
    } else if (!((marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE || marker == 0xDB || marker == 0xC4 ||
                 marker == 0xDD)) {
      char name[8];
      snprintf(name, sizeof name, "%02X", marker);
      return Refuse(fault, std::string("JPEG marker FF") + name + " not decoded");
    }
    at += 1 + length;
  }
}

bool DecodeJpeg8(const unsigned char* data, size_t size, int width, int height, int components, unsigned char* out,
                 std::string* fault) {
  // Nothing with a destructor lives between setjmp and the calls that may jump back to it.
  jpeg_decompress_struct info;
  JpegError error;
  // The error manager goes in first because creating the decompressor can itself fail and report
  // through it.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  error.manager.emit_message = JpegMessage;
  error.tooManyScans = false;
  char message[JMSG_LENGTH_MAX] = "";
  bool mismatch = false;
  if (setjmp(error.jump)) {
    if (error.tooManyScans)
      snprintf(message, sizeof message, "more than %d scans", kMaxScans);
    else
      (*info.err->format_message)(reinterpret_cast<j_common_ptr>(&info), message);
    jpeg_destroy_decompress(&info);
    *fault = std::string("JPEG: ") + message;
    return false;
  }
  jpeg_create_decompress(&info);
  // Set after jpeg_create_decompress, which clears the struct apart from a few fields such as err.
  jpeg_progress_mgr progress{};
  progress.progress_monitor = CountScans;
  info.progress = &progress;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  // Compared before any row is written, because out is sized by the caller's width, height and
  // components.
  if (static_cast<int>(info.image_width) != width || static_cast<int>(info.image_height) != height ||
      info.num_components != components) {
    mismatch = true;
  } else {
    info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const size_t stride = static_cast<size_t>(width) * components;
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out + static_cast<size_t>(info.output_scanline) * stride;
      if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
    }
    // libjpeg raises an error if finishing is asked for while rows are still unread.
    if (info.output_scanline == info.output_height) jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  if (mismatch) {
    *fault = "JPEG stream of another size or component count than the file says";
    return false;
  }
  return true;
}
