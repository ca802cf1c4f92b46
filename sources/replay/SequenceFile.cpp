#include "sources/replay/SequenceFile.h"

#include "base/Text.h"
#include "platform/QuitSignal.h"
#include "sources/replay/RegularFile.h"
#include "sources/replay/SequenceHeader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using sequence::Plural;

std::string SequenceLayout::Sizes() const {
  return Plural(frames, "frame") + " of " + std::to_string(width) + " x " + std::to_string(height) + " x " +
         std::to_string(components);
}

namespace {

// Works in place by swapping from the outside inwards, so the middle row or column of an odd size
// stays where it is. Both flips can apply, and their order makes no difference.
void Flip(const SequenceLayout& layout, unsigned char* pixels) {
  const size_t rowBytes = static_cast<size_t>(layout.width) * layout.components;
  if (layout.flipRows)
    for (int top = 0, bottom = layout.height - 1; top < bottom; ++top, --bottom)
      std::swap_ranges(pixels + top * rowBytes, pixels + (top + 1) * rowBytes, pixels + bottom * rowBytes);
  if (layout.flipColumns) {
    const int c = layout.components;
    for (int row = 0; row < layout.height; ++row) {
      unsigned char* line = pixels + row * rowBytes;
      // Whole pixels are swapped, which keeps red, green and blue in order: in a row of 4 RGB
      // pixels, bytes 0 to 2 change places with bytes 9 to 11.
      for (int left = 0, right = layout.width - 1; left < right; ++left, --right)
        std::swap_ranges(line + left * c, line + (left + 1) * c, line + right * c);
    }
  }
}

// Reads the frames of a checked layout: raw frames at their offsets, compressed ones decoded in
// order. A frame the data cannot fill (the file was cut after opening, or compressed data that
// decodes to less than the header's frames) is refused with the sizes; the buffer of a frame is
// never larger than the header's frame size, which the data was checked to be able to hold.
class SequenceRecording : public Recording {
 public:
  SequenceRecording(const SequenceLayout& layout, std::vector<long> play, int fd)
      : m_Layout(layout), m_Play(std::move(play)), m_Fd(fd) {}
  ~SequenceRecording() override {
    if (m_ZipOpen) inflateEnd(&m_Zip);
    close(m_Fd);
  }

  bool Read(long frame, RecordedImage* image, std::string* reason) override {
    if (frame < 0 || frame >= Frames()) {
      *reason = "no frame " + std::to_string(frame);
      return false;
    }
    // Played and stored numbers differ once frames were left out: if frame 1 of 3 is not OK,
    // m_Play is {0, 2}, and played frame 1 reads stored frame 2.
    const long stored = m_Play[frame];
    const size_t bytes = static_cast<size_t>(m_Layout.FrameBytes());
    image->width = m_Layout.width;
    image->height = m_Layout.height;
    image->components = m_Layout.components;
    const bool compressed = m_Layout.encoding != SequenceLayout::Encoding::kRaw;
    // A compressed recording of one frame is decoded once: every repeat would decode it again
    // from the start of its stream.
    if (compressed && Frames() == 1 && !m_OnlyFrame.empty()) {
      image->pixels = m_OnlyFrame;
      return true;
    }
    image->pixels.resize(bytes);
    const bool read = compressed ? ReadCompressed(stored, image->pixels.data(), reason) : ReadRaw(stored, image->pixels.data(), reason);
    if (!read) return false;
    Flip(m_Layout, image->pixels.data());
    // The copy is taken after the flip, so a repeat can return it as it is. The stream is not
    // needed any more and is freed; m_ZipOpen keeps the destructor from ending it twice.
    if (compressed && Frames() == 1) {
      m_OnlyFrame = image->pixels;
      if (m_ZipOpen) inflateEnd(&m_Zip);
      m_ZipOpen = false;
    }
    return true;
  }

 private:
  long long NeededBytes() const { return m_Layout.skipDecoded + m_Layout.frames * m_Layout.FrameBytes(); }

  bool ReadRaw(long stored, unsigned char* out, std::string* reason) {
    const size_t bytes = static_cast<size_t>(m_Layout.FrameBytes());
    // Within the data size checked at opening, unless the file was cut since.
    off_t at = m_Layout.dataOffset + static_cast<off_t>(stored) * static_cast<off_t>(bytes);
    for (size_t done = 0; done < bytes;) {
      const ssize_t got = pread(m_Fd, out + done, bytes - done, at + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        *reason = strerror(errno);
        return false;
      }
      if (got == 0) {
        struct stat info;
        const long long holds = fstat(m_Fd, &info) == 0 ? std::max(0LL, info.st_size - m_Layout.dataOffset) : -1;
        *reason = "the data part is truncated: " + m_Layout.Sizes() + " need " + std::to_string(NeededBytes()) +
                  " bytes, it now holds " + (holds >= 0 ? std::to_string(holds) : "fewer");
        return false;
      }
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // Compressed data decodes in order: frames before the next one are decoded and dropped, and
  // an earlier frame starts the stream again. A stream that failed fails from that frame on.
  bool ReadCompressed(long stored, unsigned char* out, std::string* reason) {
    // Without this, each later read would decode the stream again from its start just to fail at
    // the same place. Frames before m_BadFrom still play.
    if (m_BadFrom >= 0 && stored >= m_BadFrom) {
      *reason = m_BadReason;
      return false;
    }
    // Going back is how a new pass over the recording begins: the wanted frame is then behind the
    // stream's position.
    if (!m_ZipOpen || stored < m_NextFrame) {
      if (!Restart(reason)) return false;
    }
    const size_t bytes = static_cast<size_t>(m_Layout.FrameBytes());
    // Frames before the wanted one are decoded into out too: the wanted frame overwrites them.
    while (m_NextFrame <= stored) {
      // With m_NextFrame at 5 and frame 7 wanted, frames 5, 6 and 7 are decoded in turn, and
      // m_NextFrame ends at 8.
      if (!Inflate(out, bytes, reason)) {
        // The frame that failed may lie before the one asked for, so the bad range starts at
        // m_NextFrame and not at stored.
        m_BadFrom = m_NextFrame;
        m_BadReason = *reason;
        m_NextFrame = -1;  // the stream state is lost
        if (m_ZipOpen) inflateEnd(&m_Zip);
        m_ZipOpen = false;
        return false;
      }
      ++m_NextFrame;
    }
    return true;
  }

  bool Restart(std::string* reason) {
    if (m_ZipOpen) inflateEnd(&m_Zip);
    m_Zip = z_stream{};
    // 32 + window bits: a zlib or a gzip header, whichever the stream has.
    if (inflateInit2(&m_Zip, 32 + MAX_WBITS) != Z_OK) {
      *reason = "cannot start decompressing";
      return false;
    }
    m_ZipOpen = true;
    m_ReadAt = m_Layout.dataOffset;
    m_In.resize(1 << 16);
    m_NextFrame = 0;
    m_Decoded = 0;
    for (long long left = m_Layout.skipDecoded; left > 0;) {
      if (QuitRequested()) {
        *reason = "reading it was stopped by a quit signal";
        return false;
      }
      unsigned char skipped[4096];
      const size_t n = static_cast<size_t>(std::min<long long>(left, sizeof skipped));
      if (!Inflate(skipped, n, reason)) return false;
      left -= static_cast<long long>(n);
    }
    return true;
  }

  bool Inflate(unsigned char* out, size_t bytes, std::string* reason) {
    m_Zip.next_out = out;
    m_Zip.avail_out = static_cast<uInt>(bytes);
    const long long end = m_Layout.compressedBytes > 0 ? m_Layout.dataOffset + m_Layout.compressedBytes : -1;
    auto decoded = [&] { return m_Decoded + static_cast<long long>(bytes - m_Zip.avail_out); };
    while (m_Zip.avail_out > 0) {
      if (m_Zip.avail_in == 0) {
        size_t want = m_In.size();
        if (end >= 0) want = static_cast<size_t>(std::max<long long>(0, std::min<long long>(want, end - m_ReadAt)));
        const ssize_t got = want ? pread(m_Fd, m_In.data(), want, m_ReadAt) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          *reason = strerror(errno);
          return false;
        }
        if (got == 0) {
          *reason = "the compressed data ends early: " + m_Layout.Sizes() + " need " + std::to_string(NeededBytes()) +
                    " bytes, it decodes to " + std::to_string(decoded());
          return false;
        }
        m_ReadAt += got;
        m_Zip.next_in = m_In.data();
        m_Zip.avail_in = static_cast<uInt>(got);
      }
      const int result = inflate(&m_Zip, Z_NO_FLUSH);
      if (result == Z_STREAM_END && m_Zip.avail_out > 0) {
        // A further gzip member may follow.
        if (inflateReset(&m_Zip) != Z_OK) {
          *reason = "the compressed data ends early: " + m_Layout.Sizes() + " need " + std::to_string(NeededBytes()) +
                    " bytes, it decodes to " + std::to_string(decoded());
          return false;
        }
        continue;
      }
      if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && m_Zip.avail_in == 0)) {
        *reason = std::string("the compressed data is damaged (") + (m_Zip.msg ? m_Zip.msg : "zlib error") + ")";
        return false;
      }
    }
    m_Decoded += static_cast<long long>(bytes);
    return true;
  }

  SequenceLayout m_Layout;
  std::vector<long> m_Play;  // stored frame of each played frame
  int m_Fd;

  z_stream m_Zip{};
  bool m_ZipOpen = false;
  long long m_ReadAt = 0;
  long long m_Decoded = 0;  // bytes decoded from the start of the stream (the skip included)
  std::vector<unsigned char> m_In;
  long m_NextFrame = -1;
  long m_BadFrom = -1;
  std::string m_BadReason;
  std::vector<unsigned char> m_OnlyFrame;  // the decoded frame of a one-frame compressed recording
};

}  // namespace

// Expects a layout that ReadSequenceHeader has accepted: statusOk has one entry per frame, and
// timestamps is either empty or just as long. Both are indexed here without a further check.
std::unique_ptr<Recording> OpenSequenceRecording(const SequenceLayout& layout, std::string* reason) {
  std::vector<long> play;
  std::vector<double> seconds;
  for (long i = 0; i < layout.frames; ++i) {
    if (!layout.statusOk[i]) continue;
    play.push_back(i);
    // Filled in step with play, so that the times stay with their frames when some are left out.
    // Without times it still gets a 0 per frame, because Frames() counts these entries.
    seconds.push_back(layout.timestamps.empty() ? 0.0 : layout.timestamps[i]);
  }
  if (play.empty()) {
    *reason = "none of its " + Plural(layout.frames, "frame") + " has the image status OK";
    return nullptr;
  }
  std::string why;
  const int fd = OpenRegularFile(layout.dataPath, &why);
  if (fd < 0) {
    *reason = "its data file " + layout.dataPath + " cannot be opened: " + why;
    return nullptr;
  }
  auto recording = std::make_unique<SequenceRecording>(layout, std::move(play), fd);
  // Has to be set before Frames() is used below for the skipped count and the description.
  recording->m_Seconds = std::move(seconds);
  recording->m_Timed = !layout.timestamps.empty();
  recording->m_SpacingX = layout.spacing[0];
  recording->m_SpacingY = layout.spacing[1];
  const long skipped = layout.frames - recording->Frames();
  recording->m_Description =
      layout.format + ", " +
      (layout.encoding == SequenceLayout::Encoding::kRaw ? "raw"
       : layout.encoding == SequenceLayout::Encoding::kZlib ? "zlib" : "gzip") +
      ", " + Plural(recording->Frames(), "frame") + " of " + std::to_string(layout.width) + " x " +
      std::to_string(layout.height) + (layout.components == 1 ? " gray" : " RGB") +
      (skipped ? ", " + std::to_string(skipped) + " skipped (status not OK)" : "") +
      (recording->m_Timed ? ", timestamps" : ", no timestamps");
  return recording;
}

bool HasSequenceName(const std::string& path) {
  for (const char* end : {".mha", ".mhd", ".nrrd", ".nhdr"})
    if (EndsWithIgnoringCase(path, end)) return true;
  return false;
}

std::unique_ptr<Recording> RefuseUnknownSequence(const std::string& path, std::string* reason) {
  const int fd = OpenRegularFile(path, reason);
  if (fd < 0) return nullptr;
  close(fd);
  *reason = "unknown format (neither a MetaImage nor a NRRD header)";
  return nullptr;
}
