#include "processing/TiffFile.h"

#include "base/Files.h"
#include "processing/BinaryMorphology.h"
#include "base/VectorPath.h"

#include <tiffio.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// The open file as libtiff sees it: plain system calls on our descriptor, keeping the first
// error number, which libtiff itself does not pass on.
struct OutputFile {
  int descriptor = -1;
  int error = 0;        // errno of the first failed call
  std::string message;  // libtiff's first complaint
};

tmsize_t ReadNothing(thandle_t, void*, tmsize_t) {
  return 0;
}

tmsize_t WriteAll(thandle_t handle, void* data, tmsize_t size) {
  OutputFile* file = static_cast<OutputFile*>(handle);
  int error = 0;
  if (::WriteAll(file->descriptor, data, static_cast<size_t>(size), &error)) return size;
  if (!file->error) file->error = error;
  return -1;
}

toff_t Seek(thandle_t handle, toff_t offset, int whence) {
  OutputFile* file = static_cast<OutputFile*>(handle);
  const off_t at = lseek(file->descriptor, static_cast<off_t>(offset), whence);
  if (at < 0 && !file->error) file->error = errno;
  return static_cast<toff_t>(at);
}

// The descriptor is closed by the writer, which checks the result.
int KeepOpen(thandle_t) {
  return 0;
}

toff_t Size(thandle_t handle) {
  struct stat info;
  return fstat(static_cast<OutputFile*>(handle)->descriptor, &info) == 0 ? static_cast<toff_t>(info.st_size) : 0;
}

int NoMap(thandle_t, void**, toff_t*) {
  return 0;
}

void NoUnmap(thandle_t, void*, toff_t) {}

// libtiff's errors and warnings stay off the console: the first error is kept for the reason.
int KeepMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  OutputFile* file = static_cast<OutputFile*>(user);
  if (file && file->message.empty()) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    file->message = (module && *module ? std::string(module) + ": " : std::string()) + text;
  }
  return 1;
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// Rows per strip as ITK's TIFF writer chooses them (its libtiff's default strip size, 1 MiB):
// one strip for a frame of up to 1 MiB.
uint32_t RowsPerStrip(unsigned width, unsigned components) {
  const size_t rowBytes = std::max<size_t>(static_cast<size_t>(width) * components, 1);
  return static_cast<uint32_t>(std::max<size_t>((size_t{1} << 20) / rowBytes, 1));
}

// Tags as ITK's TIFF writer sets them for a 2-D 8-bit image.
bool SetTags(TIFF* tiff, unsigned width, unsigned height, unsigned components, const double spacing[2],
             bool frameSpacing) {
  const double perUnit = frameSpacing ? 10.0 : 25.4;  // mm per centimetre, per inch
  const float resolutionX = static_cast<float>(spacing[0] != 0.0 ? perUnit / spacing[0] : 0.0);
  const float resolutionY = static_cast<float>(spacing[1] != 0.0 ? perUnit / spacing[1] : 0.0);
  bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
             TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
             TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(components)) &&
             TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8)) &&
             TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tiff, TIFFTAG_SOFTWARE, "InsightToolkit") &&
             TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, components == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
             TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
             TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, RowsPerStrip(width, components));
  if (set && resolutionX > 0 && resolutionY > 0)
    set = TIFFSetField(tiff, TIFFTAG_XRESOLUTION, resolutionX) && TIFFSetField(tiff, TIFFTAG_YRESOLUTION, resolutionY) &&
          TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, frameSpacing ? RESUNIT_CENTIMETER : RESUNIT_INCH);
  return set;
}

}  // namespace

bool WriteTiffFile(const char* path, const unsigned char* pixels, unsigned width, unsigned height,
                   unsigned components, const double spacing[2], std::string* reason, bool frameSpacing) {
  OutputFile file;
  file.descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);  // a link is not followed
  if (file.descriptor < 0) {
    *reason = strerror(errno);
    return false;
  }
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepMessage, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreWarning, nullptr);
  // "m": no memory mapping.
  TIFF* tiff = TIFFClientOpenExt(path, "wm", &file, ReadNothing, WriteAll, Seek, KeepOpen, Size, NoMap, NoUnmap,
                                 options);
  TIFFOpenOptionsFree(options);
  bool written = tiff != nullptr;
  if (tiff) {
    // Uncompressed strips go to the file straight from the caller's bytes.
    written = SetTags(tiff, width, height, components, spacing, frameSpacing);
    const uint32_t rows = RowsPerStrip(width, components);
    const tmsize_t rowBytes = static_cast<tmsize_t>(width) * components;
    for (uint32_t row = 0, strip = 0; written && row < height; row += rows, ++strip) {
      const tmsize_t bytes = rowBytes * std::min(rows, height - row);
      written = TIFFWriteRawStrip(tiff, strip, const_cast<unsigned char*>(pixels + rowBytes * row), bytes) == bytes;
    }
    written = written && TIFFWriteDirectory(tiff);
    TIFFClose(tiff);
  }
  written = written && !file.error;
  if (close(file.descriptor) != 0 && written) {
    file.error = errno;
    written = false;
  }
  if (!written)
    *reason = file.error ? strerror(file.error) : !file.message.empty() ? file.message : "the TIFF writer failed";
  return written;
}

namespace {

// The stretch's map by the raw value: 0 below lowest, the rescale filter's table from there.
struct StretchMap {
  alignas(64) unsigned char map[256] = {};
  StretchMap(unsigned char lowest, unsigned char highest) {
    const std::vector<uint8_t> table = morphology::StretchTable(lowest, highest);
    std::copy(table.begin(), table.end(), map + lowest);
  }
};

void StretchPortable(const unsigned char* in, unsigned char* out, size_t pixels) {
  // Branch-free running bounds (vectorised by the compiler): a compare-and-branch per pixel
  // mispredicts on speckle.
  unsigned char lowest = 255, highest = 0;
  for (size_t i = 0; i < pixels; ++i) {
    lowest = std::min(lowest, in[i]);
    highest = std::max(highest, in[i]);
  }
  // The map in a local object: the stores cannot move it. Eight pixels a step: eight loads and
  // look-ups gathered into one 8-byte store (stores are what a byte loop waits on).
  const StretchMap stretch(lowest, highest);
  const unsigned char* map = stretch.map;
  size_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    uint64_t eight;
    std::memcpy(&eight, in + i, 8);
    uint64_t mapped = 0;
    for (int j = 0; j < 8; ++j) mapped |= static_cast<uint64_t>(map[(eight >> 8 * j) & 0xff]) << 8 * j;
    std::memcpy(out + i, &mapped, 8);
  }
  for (; i < pixels; ++i) out[i] = map[in[i]];
}

#if defined(__x86_64__) || defined(__i386__)
// The map as sixteen-entry byte shuffles. A shuffle takes an index's low 4 bits and gives 0 where
// its top bit is set, so for a value v below 128, v - 16k is a valid index exactly for the
// sixteen-entry rows k up to v's own: the map's rows as differences of neighbouring rows
// (delta[k] = row k ^ row k-1) give v's entry as the XOR of shuffles k = 0..7 of v - 16k. Values
// from 128 take the same from the upper half, on v ^ 128, and each value's top bit picks the half.
struct ShuffleMap {
  alignas(16) unsigned char delta[2][8][16];
  explicit ShuffleMap(const StretchMap& stretch) {
    for (int half = 0; half < 2; ++half)
      for (int k = 0; k < 8; ++k)
        for (int low = 0; low < 16; ++low) {
          const unsigned char* row = stretch.map + 128 * half + 16 * k;
          delta[half][k][low] = static_cast<unsigned char>(row[low] ^ (k ? row[low - 16] : 0));
        }
  }
};

// delta: ShuffleMap's rows, each in both 16-byte lanes.
__attribute__((target("avx2"))) inline __m256i MapAvx2(const __m256i (&delta)[2][8], __m256i v) {
  const __m256i sixteen = _mm256_set1_epi8(16);
  __m256i halves[2];
  for (int half = 0; half < 2; ++half) {
    __m256i index = half ? _mm256_xor_si256(v, _mm256_set1_epi8(-128)) : v;
    __m256i mapped = _mm256_shuffle_epi8(delta[half][0], index);
    for (int k = 1; k < 8; ++k) {
      index = _mm256_sub_epi8(index, sixteen);
      mapped = _mm256_xor_si256(mapped, _mm256_shuffle_epi8(delta[half][k], index));
    }
    halves[half] = mapped;
  }
  return _mm256_blendv_epi8(halves[0], halves[1], v);
}

// 32 pixels a step; the last step moved back to end at the last pixel (in and out do not
// overlap). Shorter images take the portable loop. (Sixteen-byte shuffles, with SSSE3 alone, are
// no faster than the portable loop.)
__attribute__((target("avx2"))) void StretchAvx2(const unsigned char* in, unsigned char* out, size_t pixels) {
  if (pixels < 32) return StretchPortable(in, out, pixels);
  __m256i lowest = _mm256_set1_epi8(-1), highest = _mm256_setzero_si256();
  for (size_t i = 0; i < pixels; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + std::min(i, pixels - 32)));
    lowest = _mm256_min_epu8(lowest, v);
    highest = _mm256_max_epu8(highest, v);
  }
  alignas(32) unsigned char lows[32], highs[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lows), lowest);
  _mm256_store_si256(reinterpret_cast<__m256i*>(highs), highest);
  const ShuffleMap shuffles(StretchMap(*std::min_element(lows, lows + 32), *std::max_element(highs, highs + 32)));
  __m256i delta[2][8];
  for (int half = 0; half < 2; ++half)
    for (int k = 0; k < 8; ++k)
      delta[half][k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.delta[half][k])));
  for (size_t i = 0; i < pixels; i += 32) {
    const size_t at = std::min(i, pixels - 32);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), MapAvx2(delta, v));
  }
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// 64 pixels a step: the bounds by byte minimum and maximum, the map by two 128-entry byte
// permutes chosen between by each value's top bit. The last step is masked.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void StretchWide(const unsigned char* in, unsigned char* out,
                                                                        size_t pixels) {
  __m512i lowest = _mm512_set1_epi8(-1), highest = _mm512_setzero_si512();
  const size_t whole = pixels & ~static_cast<size_t>(63);
  const __mmask64 rest = pixels == whole ? 0 : ~0ULL >> (64 - (pixels - whole));
  for (size_t i = 0; i < whole; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    lowest = _mm512_min_epu8(lowest, v);
    highest = _mm512_max_epu8(highest, v);
  }
  if (rest) {
    const __m512i v = _mm512_maskz_loadu_epi8(rest, in + whole);
    lowest = _mm512_mask_min_epu8(lowest, rest, lowest, v);
    highest = _mm512_max_epu8(highest, v);
  }
  alignas(64) unsigned char lows[64], highs[64];
  _mm512_store_si512(lows, lowest);
  _mm512_store_si512(highs, highest);
  const unsigned char low = *std::min_element(lows, lows + 64), high = *std::max_element(highs, highs + 64);

  const StretchMap stretch(low, high);
  const unsigned char* map = stretch.map;
  const __m512i map0 = _mm512_load_si512(map), map1 = _mm512_load_si512(map + 64);
  const __m512i map2 = _mm512_load_si512(map + 128), map3 = _mm512_load_si512(map + 192);
  for (size_t i = 0; i < whole; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const __m512i below = _mm512_permutex2var_epi8(map0, v, map1), above = _mm512_permutex2var_epi8(map2, v, map3);
    _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), below, above));
  }
  if (rest) {
    const __m512i v = _mm512_maskz_loadu_epi8(rest, in + whole);
    const __m512i below = _mm512_permutex2var_epi8(map0, v, map1), above = _mm512_permutex2var_epi8(map2, v, map3);
    _mm512_mask_storeu_epi8(out + whole, rest, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), below, above));
  }
}
#endif

}  // namespace

void StretchGrayBytes(const unsigned char* in, unsigned char* out, size_t pixels) {
  if (pixels == 0) return;
#if defined(__x86_64__) || defined(__i386__)
  switch (ActiveVectorPath()) {
    case VectorPath::kAvx512:
      return StretchWide(in, out, pixels);
    case VectorPath::kAvx2:
      return StretchAvx2(in, out, pixels);
    case VectorPath::kSsse3:
    case VectorPath::kSse2:
      break;
  }
#endif
  StretchPortable(in, out, pixels);
}
