/*
 * Decodes one JPEG-LS stream with CharLS. The calls follow the order CharLS demands: source
 * buffer, header, queries about the frame, then decoding. The size, component count and precision
 * are compared with the caller's before out is written. Streams that store their components as
 * separate planes go through a temporary buffer and are woven together afterwards; others decode
 * straight into out.
 */
#include "sources/dicom/JpegLsFrames.h"
#include "sources/dicom/FrameFault.h"

#include <charls/charls.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets unique_ptr free the C handle on every return.
struct DecoderDeleter {
  void operator()(charls_jpegls_decoder* decoder) const { charls_jpegls_decoder_destroy(decoder); }
};

}  // namespace

bool DecodeJpegLs(const unsigned char* data, size_t size, int width, int height, int components, int bytes,
                  unsigned char* out, std::string* fault) {
  std::unique_ptr<charls_jpegls_decoder, DecoderDeleter> decoder(charls_jpegls_decoder_create());
  if (!decoder) return Refuse(fault, "JPEG-LS: out of memory");
  // Returns false, as Refuse's result does in this function's other refusals, so it can end a
  // return expression.
  auto failed = [&](charls_jpegls_errc error) {
    return Refuse(fault, std::string("JPEG-LS: ") + charls_get_error_message(error));
  };
  charls_jpegls_errc error = charls_jpegls_decoder_set_source_buffer(decoder.get(), data, size);
  if (error == charls::jpegls_errc::success) error = charls_jpegls_decoder_read_header(decoder.get());
  if (error != charls::jpegls_errc::success) return failed(error);
  charls_frame_info frame{};
  charls::interleave_mode interleave{};
  error = charls_jpegls_decoder_get_frame_info(decoder.get(), &frame);
  if (error == charls::jpegls_errc::success) error = charls_jpegls_decoder_get_interleave_mode(decoder.get(), &interleave);
  if (error != charls::jpegls_errc::success) return failed(error);
  if (frame.width != static_cast<uint32_t>(width) || frame.height != static_cast<uint32_t>(height) ||
      frame.component_count != components)
    return Refuse(fault, "JPEG-LS stream of " + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                             " with " + std::to_string(frame.component_count) + " components");
  // One-byte pixels take up to 8 bits and wider ones 9 to 16. A 12-bit stream with bytes 1 is
  // refused, and so is an 8-bit stream with bytes 2.
  if ((frame.bits_per_sample <= 8) != (bytes == 1) || frame.bits_per_sample > 16)
    return Refuse(fault, std::to_string(frame.bits_per_sample) + "-bit JPEG-LS stream in " + std::to_string(8 * bytes) +
                             "-bit pixels");
  const size_t frameBytes = static_cast<size_t>(width) * height * components * bytes;
  size_t wanted = 0;
  // Stride 0 means rows packed without gaps, as in the decode calls below.
  error = charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &wanted);
  if (error != charls::jpegls_errc::success) return failed(error);
  // CharLS must want exactly the bytes the caller's layout gives, or the rows would not line up
  // with out.
  if (wanted != frameBytes) return Refuse(fault, "JPEG-LS stream of another frame size");
  // With one component a plane and an interleaved frame are the same bytes, so no reordering is
  // needed.
  if (interleave != charls::interleave_mode::none || components == 1) {
    error = charls_jpegls_decoder_decode_to_buffer(decoder.get(), out, frameBytes, 0);
    return error == charls::jpegls_errc::success || failed(error);
  }
  // Each component by itself, one plane after the other: interleaved here.
  std::vector<unsigned char> planes(frameBytes);
  error = charls_jpegls_decoder_decode_to_buffer(decoder.get(), planes.data(), frameBytes, 0);
  if (error != charls::jpegls_errc::success) return failed(error);
  const size_t pixels = static_cast<size_t>(width) * height;
  // For 4 pixels of 3 one-byte components, component 1 of pixel 2 moves from planes offset 1 * 4 +
  // 2 = 6 to out offset 2 * 3 + 1 = 7.
  for (int c = 0; c < components; ++c)
    for (size_t i = 0; i < pixels; ++i)
      std::memcpy(out + (i * components + c) * bytes, planes.data() + (c * pixels + i) * bytes, bytes);
  return true;
}
