/*
 * Decodes one JPEG 2000 codestream held in memory into interleaved pixels of one or two bytes per
 * component. The codestream's own header is first compared with the size, component count and
 * pixel depth the caller expects, and only then is OpenJPEG given the data, through callbacks that
 * read from a bounded memory block. The decoded image is checked once more before its planes are
 * woven together into the output. Every failure returns false with a reason, where possible
 * OpenJPEG's own first error.
 */
#include "sources/dicom/Jpeg2000Frames.h"
#include "sources/dicom/FrameFault.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

uint32_t Big32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// At most this many tiles: OpenJPEG keeps a structure for each before it decodes any.
constexpr uint64_t kMaxTiles = 4096;

// The SIZ segment, which follows the start of the codestream: OpenJPEG allocates for the image,
// tile and component sizes it gives, so they must be the file's before OpenJPEG reads them.
bool CheckSize(const unsigned char* p, size_t size, int width, int height, int components, int bytes,
               std::string* fault) {
  // The 42 bytes are the start marker, the SIZ marker and 38 bytes of fixed fields, so every fixed
  // read below stays inside the data.
  if (size < 42 || p[0] != 0xFF || p[1] != 0x4F || p[2] != 0xFF || p[3] != 0x51)
    return Refuse(fault, "no JPEG 2000 codestream");
  // The segment length counts itself but not its marker: three components give 38 + 9 = 47, and
  // the data must then hold at least 51 bytes.
  const unsigned length = static_cast<unsigned>(p[4]) << 8 | p[5];
  const uint32_t x1 = Big32(p + 8), y1 = Big32(p + 12), x0 = Big32(p + 16), y0 = Big32(p + 20);
  const uint32_t tileWidth = Big32(p + 24), tileHeight = Big32(p + 28), tileX0 = Big32(p + 32), tileY0 = Big32(p + 36);
  const unsigned count = static_cast<unsigned>(p[40]) << 8 | p[41];
  // The image area runs from (x0, y0) to (x1, y1), so its size is the difference. The order is
  // tested first, as an unsigned subtraction would otherwise wrap.
  if (x1 < x0 || y1 < y0 || x1 - x0 != static_cast<uint32_t>(width) || y1 - y0 != static_cast<uint32_t>(height) ||
      count != static_cast<unsigned>(components) || length != 38 + 3 * count || size < 4 + length)
    return Refuse(fault, "JPEG 2000 codestream of another size or component count than the file says");
  // The tile grid must start at or before the image, and its first tile must reach into it. Those
  // tests come before the division, which needs a nonzero tile size and x1 not below tileX0. With
  // x1 = 1000, y1 = 700 and 256 x 256 tiles from 0, rounding up gives 4 x 3 = 12 tiles.
  if (tileWidth == 0 || tileHeight == 0 || tileX0 > x0 || tileY0 > y0 ||
      static_cast<uint64_t>(tileWidth) + tileX0 <= x0 || static_cast<uint64_t>(tileHeight) + tileY0 <= y0 ||
      ((uint64_t{x1} - tileX0 + tileWidth - 1) / tileWidth) * ((uint64_t{y1} - tileY0 + tileHeight - 1) / tileHeight) > kMaxTiles)
    return Refuse(fault, "JPEG 2000 codestream tiled otherwise than a frame can be");
  for (unsigned c = 0; c < count; ++c) {
    const unsigned char* component = p + 42 + 3 * c;
    // The top bit marks signed samples and the other seven hold the precision less one: 0x8B is
    // signed, 12 bits. Sampling other than 1 x 1 would give planes smaller than the frame.
    const int precision = (component[0] & 0x7F) + 1;
    if (precision > 8 * bytes || component[1] != 1 || component[2] != 1)
      return Refuse(fault, "JPEG 2000 component of " + std::to_string(precision) + " bits, sampled " +
                               std::to_string(component[1]) + " x " + std::to_string(component[2]) + ", in " +
                               std::to_string(8 * bytes) + "-bit pixels");
  }
  return true;
}

// The callbacks' view of the caller's bytes, not owned. at never exceeds size, which keeps size -
// at from wrapping.
struct Memory {
  const unsigned char* data;
  size_t size;
  size_t at;
};

OPJ_SIZE_T ReadMemory(void* buffer, OPJ_SIZE_T bytes, void* user) {
  Memory* memory = static_cast<Memory*>(user);
  // OpenJPEG takes -1, not 0, as the end of the stream.
  if (memory->at >= memory->size) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min<size_t>(bytes, memory->size - memory->at);
  std::memcpy(buffer, memory->data + memory->at, n);
  memory->at += n;
  return n;
}

OPJ_OFF_T SkipMemory(OPJ_OFF_T bytes, void* user) {
  Memory* memory = static_cast<Memory*>(user);
  if (bytes < 0) return -1;
  const size_t n = std::min<size_t>(static_cast<size_t>(bytes), memory->size - memory->at);
  memory->at += n;
  return static_cast<OPJ_OFF_T>(n);
}

OPJ_BOOL SeekMemory(OPJ_OFF_T to, void* user) {
  Memory* memory = static_cast<Memory*>(user);
  // A seek to exactly size is allowed; the next read then reports the end. The sign is tested
  // before the cast to unsigned.
  if (to < 0 || static_cast<uint64_t>(to) > memory->size) return OPJ_FALSE;
  memory->at = static_cast<size_t>(to);
  return OPJ_TRUE;
}

// OpenJPEG's first error, for the reason; its warnings and information are not printed.
void KeepError(const char* message, void* user) {
  std::string* error = static_cast<std::string*>(user);
  if (!error->empty() || !message) return;
  *error = message;
  while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
}
void Quiet(const char*, void*) {}

struct CodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

}  // namespace

// out must hold width x height x components x bytes bytes. Any value of bytes other than 1 is
// written as two bytes per sample.
bool DecodeJpeg2000(const unsigned char* data, size_t size, int width, int height, int components, int bytes,
                    unsigned char* out, std::string* fault) {
  if (!CheckSize(data, size, width, height, components, bytes, fault)) return false;
  Memory memory{data, size, 0};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(64 * 1024, OPJ_TRUE));
  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(OPJ_CODEC_J2K));
  if (!stream || !codec) return Refuse(fault, "JPEG 2000: out of memory");
  // No release function is given because memory lives on this stack frame; it is declared before
  // the stream and so outlives it.
  opj_stream_set_user_data(stream.get(), &memory, nullptr);
  // The callbacks cannot tell OpenJPEG how much data there is, so the length is given separately.
  opj_stream_set_user_data_length(stream.get(), size);
  opj_stream_set_read_function(stream.get(), ReadMemory);
  opj_stream_set_skip_function(stream.get(), SkipMemory);
  opj_stream_set_seek_function(stream.get(), SeekMemory);
  std::string error;
  opj_set_error_handler(codec.get(), KeepError, &error);
  opj_set_warning_handler(codec.get(), Quiet, nullptr);
  opj_set_info_handler(codec.get(), Quiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  auto failed = [&](const char* what) { return Refuse(fault, std::string("JPEG 2000: ") + (error.empty() ? what : error)); };
  if (!opj_setup_decoder(codec.get(), &parameters)) return failed("decoder not set up");
  opj_image_t* header = nullptr;
  const bool read = opj_read_header(stream.get(), codec.get(), &header);
  // Takes ownership before the result is looked at, so an image left by a failed header read is
  // freed too.
  std::unique_ptr<opj_image_t, ImageDeleter> image(header);
  if (!read || !image) return failed("header not read");
  if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
    return failed("data not decoded");
  if (image->numcomps != static_cast<OPJ_UINT32>(components))
    return Refuse(fault, "JPEG 2000 codestream decoded to another component count");
  for (int c = 0; c < components; ++c) {
    const opj_image_comp_t& component = image->comps[c];
    // The copy below trusts these sizes for its indexing, so a smaller plane or a missing one must
    // stop here.
    if (component.w != static_cast<OPJ_UINT32>(width) || component.h != static_cast<OPJ_UINT32>(height) ||
        !component.data || component.prec > static_cast<OPJ_UINT32>(8 * bytes))
      return Refuse(fault, "JPEG 2000 codestream decoded to another size or precision");
  }
  // OpenJPEG gives each component as its own plane of 32-bit values.
  const size_t pixels = static_cast<size_t>(width) * height;
  for (int c = 0; c < components; ++c) {
    const OPJ_INT32* in = image->comps[c].data;
    if (bytes == 1) {
      // Pixel i's component c goes to i * components + c: with three components, pixel 2's second
      // sample lands at index 7. The cast keeps the low bits, so a signed -1 is stored as 255.
      for (size_t i = 0; i < pixels; ++i) out[i * components + c] = static_cast<unsigned char>(in[i]);
    } else {
      for (size_t i = 0; i < pixels; ++i) {
        const uint16_t value = static_cast<uint16_t>(in[i]);
        // Copied bytewise because out need not be aligned for 16-bit values; the sample is stored
        // in the machine's own byte order.
        std::memcpy(out + (i * components + c) * 2, &value, 2);
      }
    }
  }
  return true;
}
