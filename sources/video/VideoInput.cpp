#include "sources/video/VideoInput.h"

#include "sources/replay/Recording.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// FFmpeg's libraries are loaded when video is first used rather than linked: linked, they and
// what they pull in (some 200 shared libraries) made every start of the viewer several times
// slower, video or not. libavdevice, for capture devices only, pulls some 80 of them, half the
// time of the loading: it is loaded when a device is opened.
#define QUILLON_FFMPEG_FUNCTIONS(F)                                                                          \
  F(av_strerror) F(av_pix_fmt_desc_get) F(av_log_set_level) F(av_log_set_callback) F(av_dict_set)            \
  F(av_dict_free) F(av_frame_alloc) F(av_frame_free) F(av_frame_unref) F(av_frame_get_buffer)                \
  F(av_get_pix_fmt_name) F(avcodec_free_context) F(avcodec_alloc_context3) F(av_packet_alloc)                \
  F(av_packet_free) F(av_packet_unref) F(avcodec_parameters_to_context) F(avcodec_open2) F(avcodec_get_name) \
  F(avcodec_receive_frame) F(avcodec_send_packet) F(avcodec_flush_buffers) F(avformat_alloc_context)         \
  F(av_find_input_format) F(avformat_open_input) F(avformat_find_stream_info) F(av_find_best_stream)         \
  F(av_url_split) F(avformat_close_input) F(av_read_frame) F(avio_feof) F(av_seek_frame)                     \
  F(avformat_seek_file) F(sws_freeContext) F(sws_getCachedContext) F(sws_scale) F(sws_getCoefficients)       \
  F(sws_getColorspaceDetails) F(sws_setColorspaceDetails)

struct Ffmpeg {
#define QUILLON_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
  QUILLON_FFMPEG_FUNCTIONS(QUILLON_FFMPEG_POINTER)
#undef QUILLON_FFMPEG_POINTER
  std::string failure;  // why the libraries could not be loaded; empty when they were
};

// FFmpeg's log is not the viewer's console; but some refusals are said only there, with an
// unrelated error code returned: a frame size a demuxer refuses (a y4m of width 0), a protocol
// that is not allowed (a playlist naming ftp://). While a thread opens an input, they are kept.
struct Refusal {
  std::string text;   // empty: none
  bool size = false;  // of the frame size
};
thread_local Refusal* t_Refusal = nullptr;

std::string SizeRefusal(long width, long height);

void KeepRefusal(void*, int level, const char* format, va_list arguments) {
  if (!t_Refusal || level > AV_LOG_ERROR) return;
  char text[512];
  vsnprintf(text, sizeof text, format, arguments);
  unsigned width, height;
  char protocol[64];
  if (sscanf(text, "Picture size %ux%u is invalid", &width, &height) == 2)
    *t_Refusal = {SizeRefusal(width, height), true};
  else if (sscanf(text, "Protocol '%63[^']' not on whitelist", protocol) == 1)
    *t_Refusal = {"protocol " + std::string(protocol) + " is not allowed here", false};
}

// Keeps the refusals of this thread's FFmpeg calls while it lives.
class RefusalWatch {
 public:
  RefusalWatch() { t_Refusal = &m_Refusal; }
  ~RefusalWatch() { t_Refusal = nullptr; }
  const Refusal& Kept() const { return m_Refusal; }

 private:
  Refusal m_Refusal;
};

std::string SizeRefusal(long width, long height) {
  return "frame size " + std::to_string(width) + " x " + std::to_string(height) + " is not played (1 to " +
         std::to_string(kMaxRecordedSide) + " on a side)";
}

#define QUILLON_SONAME(library, major) "lib" #library ".so." QUILLON_STRING(major)
#define QUILLON_STRING(value) QUILLON_STRING_OF(value)
#define QUILLON_STRING_OF(value) #value

// Loads a library for its symbols to be found by name; false with dlerror's text.
bool LoadLibrary(const char* library, std::string* failure) {
  if (dlopen(library, RTLD_NOW | RTLD_GLOBAL)) return true;
  const char* error = dlerror();
  *failure = error ? error : library;
  return false;
}

// The libraries these headers belong to (libavdevice's: DeviceFailure), loaded once; their log
// quiet (probing notes and decoder warnings are not the viewer's console).
const Ffmpeg& Ff() {
  static Ffmpeg ffmpeg;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    const char* const libraries[] = {
        QUILLON_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR), QUILLON_SONAME(swscale, LIBSWSCALE_VERSION_MAJOR),
        QUILLON_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR), QUILLON_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR)};
    for (const char* library : libraries)
      if (!LoadLibrary(library, &ffmpeg.failure)) return;
#define QUILLON_FFMPEG_LOOK_UP(name)                                                    \
  ffmpeg.name = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_DEFAULT, #name));        \
  if (!ffmpeg.name && ffmpeg.failure.empty()) ffmpeg.failure = "no " #name " in FFmpeg's libraries";
    QUILLON_FFMPEG_FUNCTIONS(QUILLON_FFMPEG_LOOK_UP)
#undef QUILLON_FFMPEG_LOOK_UP
    if (!ffmpeg.failure.empty()) return;
    ffmpeg.av_log_set_level(AV_LOG_QUIET);
    ffmpeg.av_log_set_callback(&KeepRefusal);
  });
  return ffmpeg;
}

// libavdevice loaded once, after the others, and its capture devices registered; why it could not
// be, empty when it was.
const std::string& DeviceFailure() {
  static std::string failure;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    failure = Ff().failure;
    if (!failure.empty() || !LoadLibrary(QUILLON_SONAME(avdevice, LIBAVDEVICE_VERSION_MAJOR), &failure)) return;
    const auto registerAll = reinterpret_cast<decltype(&::avdevice_register_all)>(dlsym(RTLD_DEFAULT, "avdevice_register_all"));
    if (!registerAll) {
      failure = "no avdevice_register_all in FFmpeg's libraries";
      return;
    }
    registerAll();
  });
  return failure;
}

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  Ff().av_strerror(error, text, sizeof text);
  return text;
}

// Gray formats (one component, or gray with alpha) play as 8-bit frames.
bool IsGray(AVPixelFormat format) {
  // An unknown pixel format has no descriptor and is played as colour.
  const AVPixFmtDescriptor* descriptor = Ff().av_pix_fmt_desc_get(format);
  if (!descriptor) return false;
  const bool rgb = descriptor->flags & AV_PIX_FMT_FLAG_RGB;
  const bool alpha = descriptor->flags & AV_PIX_FMT_FLAG_ALPHA;
  // A palette index is a single component too, but it stands for a colour, so palette formats are
  // excluded. Plain gray passes with one component and gray with alpha with two; yuv420p has three
  // and fails.
  return !rgb && !(descriptor->flags & AV_PIX_FMT_FLAG_PAL) &&
         (descriptor->nb_components == 1 || (descriptor->nb_components == 2 && alpha));
}

// FFmpeg's protocol for url as FFmpeg picks it: the scheme before a colon, else a file.
std::string ProtocolOf(const std::string& url) {
  const size_t length = url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  return length != std::string::npos && length > 0 && url[length] == ':' ? url.substr(0, length) : "file";
}

bool Listed(const std::string& name, const std::string& list) {
  return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

// The value of a URL option (…?name=value&…); empty when it has none.
std::string UrlOption(const std::string& path, const std::string& name) {
  const size_t query = path.find('?');
  if (query == std::string::npos) return "";
  for (size_t at = query + 1; at < path.size();) {
    const size_t end = std::min(path.find('&', at), path.size());
    const std::string pair = path.substr(at, end - at);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
    if (pair == name) return "1";
    at = end + 1;
  }
  return "";
}

struct Endpoint {
  std::string protocol;
  bool listens = false;
  std::string address;  // the address it binds, when it listens
  bool multicast = false;
};

// What url asks of the network: datagram inputs bind their URL's host (or localaddr=) and port;
// TCP listens only when told to.
Endpoint EndpointOf(const std::string& url) {
  Endpoint endpoint;
  endpoint.protocol = ProtocolOf(url);
  if (endpoint.protocol != "udp" && endpoint.protocol != "rtp" && endpoint.protocol != "tcp") return endpoint;
  char protocol[16], authorization[256], host[256], path[2048];
  int port = -1;
  Ff().av_url_split(protocol, sizeof protocol, authorization, sizeof authorization, host, sizeof host, &port, path,
                    sizeof path, url.c_str());
  const std::string listen = UrlOption(path, "listen");
  endpoint.listens = endpoint.protocol != "tcp" || (!listen.empty() && listen != "0");
  if (!endpoint.listens) return endpoint;
  const std::string local = UrlOption(path, "localaddr");
  endpoint.address = local.empty() ? host : local;
  unsigned char bytes[16];
  endpoint.multicast = local.empty() && ((inet_pton(AF_INET, host, bytes) == 1 && bytes[0] >= 224 && bytes[0] <= 239) ||
                                         (inet_pton(AF_INET6, host, bytes) == 1 && bytes[0] == 0xff));
  return endpoint;
}

}  // namespace

bool VideoInput::CheckUrl(const std::string& url, const std::string& protocols, bool* everyAddress, std::string* reason) {
  *everyAddress = false;
  if (!Ff().failure.empty()) {
    *reason = "FFmpeg's libraries cannot be loaded (" + Ff().failure + ")";
    return false;
  }
  const Endpoint endpoint = EndpointOf(url);
  if (!Listed(endpoint.protocol, protocols)) {
    std::string names = protocols;
    for (size_t at = names.find(','); at != std::string::npos; at = names.find(',', at + 2)) names.replace(at, 1, ", ");
    *reason = "protocol " + endpoint.protocol + " is not one of " + names;
    return false;
  }
  // Reading a FIFO, a socket or a terminal waits in the kernel, where no stop reaches it.
  struct stat info;
  const std::string path = url.compare(0, 5, "file:") == 0 ? url.substr(5) : url;
  if (endpoint.protocol == "file" && url.rfind("/dev/video", 0) != 0 && stat(path.c_str(), &info) == 0 &&
      !S_ISREG(info.st_mode)) {
    const char* kind = S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                       : S_ISDIR(info.st_mode)  ? "a folder"
                                                : "a device";
    *reason = std::string(kind) + ", not a file, a stream URL or /dev/videoN";
    return false;
  }
  if (endpoint.listens && endpoint.address.empty()) {
    *reason = "no address to listen on: 127.0.0.1 for this machine, 0.0.0.0 for every address";
    return false;
  }
  *everyAddress = endpoint.address == "0.0.0.0" || endpoint.address == "::";
  return true;
}

VideoInput::VideoInput(const std::atomic<bool>* stop) : m_Stop(stop) {}

VideoInput::~VideoInput() { Close(); }

// FFmpeg polls this while it blocks, and a nonzero result aborts the call. The stop flag is tested
// first, so a stop is not reported as a timeout. m_TimedOut stays set until the next Open or Next
// clears it.
int VideoInput::InterruptCallback(void* opaque) {
  VideoInput* self = static_cast<VideoInput*>(opaque);
  if (self->m_Stop && self->m_Stop->load()) return 1;
  if (std::chrono::steady_clock::now() > self->m_Deadline) {
    self->m_TimedOut = true;
    return 1;
  }
  return 0;
}

void VideoInput::Close() {
  if (!Ff().failure.empty()) return;  // nothing was opened
  Ff().sws_freeContext(m_Scaler);
  m_Scaler = nullptr;
  Ff().av_packet_free(&m_Packet);
  Ff().av_frame_free(&m_Frame);
  Ff().av_frame_free(&m_Converted);
  Ff().avcodec_free_context(&m_Codec);
  Ff().avformat_close_input(&m_Format);
  m_Stream = -1;
  m_Draining = false;
}

bool VideoInput::Open(const Options& options, std::chrono::milliseconds timeout, std::string* reason) {
  if (!Ff().failure.empty()) {
    *reason = "FFmpeg's libraries cannot be loaded (" + Ff().failure + ")";
    return false;
  }
  Close();
  m_SizeRefused = false;
  bool everyAddress;
  if (!CheckUrl(options.url, options.protocols, &everyAddress, reason)) return false;
  if (options.url.rfind("/dev/video", 0) == 0 && !DeviceFailure().empty()) {
    *reason = "FFmpeg's libraries cannot be loaded (" + DeviceFailure() + ")";
    return false;
  }
  m_Deadline = std::chrono::steady_clock::now() + timeout;
  m_TimedOut = false;
  m_Format = Ff().avformat_alloc_context();
  if (!m_Format) {
    *reason = "out of memory";
    return false;
  }
  m_Format->interrupt_callback.callback = &VideoInput::InterruptCallback;
  m_Format->interrupt_callback.opaque = this;
  AVDictionary* settings = nullptr;
  Ff().av_dict_set(&settings, "protocol_whitelist", options.protocols.c_str(), 0);
  // A datagram input binds its URL's address, not every address of the machine (a multicast
  // group's address is bound as it is).
  const Endpoint endpoint = EndpointOf(options.url);
  if (endpoint.listens && endpoint.protocol != "tcp" && !endpoint.multicast)
    Ff().av_dict_set(&settings, "localaddr", endpoint.address.c_str(), 0);
  // RTSP's media over its own connection: over UDP, its RTP ports would listen on every address.
  if (endpoint.protocol == "rtsp") Ff().av_dict_set(&settings, "rtsp_transport", "tcp", 0);
  const AVInputFormat* format = nullptr;
  if (options.url.rfind("/dev/video", 0) == 0) {
    format = Ff().av_find_input_format("video4linux2");
    if (!options.videoSize.empty()) Ff().av_dict_set(&settings, "video_size", options.videoSize.c_str(), 0);
    if (!options.pixelFormat.empty()) Ff().av_dict_set(&settings, "input_format", options.pixelFormat.c_str(), 0);
  } else if (options.url.rfind("udp://", 0) == 0) {
    // A late reader loses old packets rather than failing the stream.
    Ff().av_dict_set(&settings, "overrun_nonfatal", "1", 0);
    Ff().av_dict_set(&settings, "fifo_size", "278876", 0);
  }
  const RefusalWatch watch;
  int error = Ff().avformat_open_input(&m_Format, options.url.c_str(), format, &settings);
  Ff().av_dict_free(&settings);
  if (error < 0) {
    // avformat_open_input frees the context when it fails.
    *reason = m_TimedOut ? "no answer" : !watch.Kept().text.empty() ? watch.Kept().text : ErrorText(error);
    m_SizeRefused = !m_TimedOut && watch.Kept().size;
    return false;
  }
  // FFmpeg takes any text file for an ANSI-art animation; text is not video.
  if (std::strcmp(m_Format->iformat->name, "tty") == 0) {
    *reason = "text, not video";
    Close();
    return false;
  }
  error = Ff().avformat_find_stream_info(m_Format, nullptr);
  if (error < 0) {
    *reason = m_TimedOut ? "no stream information arrived" : !watch.Kept().text.empty() ? watch.Kept().text : ErrorText(error);
    m_SizeRefused = !m_TimedOut && watch.Kept().size;
    Close();
    return false;
  }
  const AVCodec* decoder = nullptr;
  m_Stream = Ff().av_find_best_stream(m_Format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (m_Stream < 0 || !decoder) {
    *reason = m_Stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video stream" : "no video stream";
    Close();
    return false;
  }
  AVStream* stream = m_Format->streams[m_Stream];
  m_Codec = Ff().avcodec_alloc_context3(decoder);
  m_Frame = Ff().av_frame_alloc();
  m_Packet = Ff().av_packet_alloc();
  if (!m_Codec || !m_Frame || !m_Packet || Ff().avcodec_parameters_to_context(m_Codec, stream->codecpar) < 0 ||
      (error = Ff().avcodec_open2(m_Codec, decoder, nullptr)) < 0) {
    *reason = "its decoder cannot be opened";
    Close();
    return false;
  }
  const int width = stream->codecpar->width, height = stream->codecpar->height;
  if (width <= 0 || height <= 0 || width > kMaxRecordedSide || height > kMaxRecordedSide) {
    *reason = SizeRefusal(width, height);
    m_SizeRefused = true;
    Close();
    return false;
  }
  m_Width = width;
  m_Height = height;
  m_Gray = IsGray(static_cast<AVPixelFormat>(stream->codecpar->format));
  const AVRational rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
  m_FrameRate = rate.num && rate.den ? av_q2d(rate) : 0;
  return true;
}

std::string VideoInput::Description() const {
  if (!m_Format || m_Stream < 0) return "";
  const AVCodecParameters* parameters = m_Format->streams[m_Stream]->codecpar;
  const char* pixels = Ff().av_get_pix_fmt_name(static_cast<AVPixelFormat>(parameters->format));
  char text[200];
  // Three significant digits round the rate for display, so 23.976 is shown as 24.
  snprintf(text, sizeof text, "%s, %d x %d %s, %.3g fps", Ff().avcodec_get_name(parameters->codec_id), parameters->width,
           parameters->height, pixels ? pixels : "unknown", m_FrameRate);
  return text;
}

VideoInput::Result VideoInput::Next(std::chrono::milliseconds timeout, std::string* reason) {
  if (!m_Format) {
    *reason = "not open";
    return Result::kFailed;
  }
  m_Deadline = std::chrono::steady_clock::now() + timeout;
  m_TimedOut = false;
  for (;;) {
    int error = Ff().avcodec_receive_frame(m_Codec, m_Frame);
    if (error == 0) {
      const int64_t stamp = m_Frame->best_effort_timestamp;
      const double previous = m_Seconds;
      m_Seconds = stamp != AV_NOPTS_VALUE ? stamp * av_q2d(m_Format->streams[m_Stream]->time_base)
                                          : previous + (m_FrameRate > 0 ? 1 / m_FrameRate : 0);
      const bool converted = Convert(reason);
      Ff().av_frame_unref(m_Frame);
      if (!converted) return Result::kFailed;
      return Result::kFrame;
    }
    if (error == AVERROR_EOF) return Result::kEnd;
    if (error != AVERROR(EAGAIN)) {
      *reason = "decoding: " + ErrorText(error);
      return Result::kFailed;
    }
    if (m_Draining) return Result::kEnd;
    error = Ff().av_read_frame(m_Format, m_Packet);
    // A read the deadline or a stop cut short ends as the stream's end does: the demuxer then hands
    // over what it buffered and the decoder what it holds. Those are old (a live stream that stopped,
    // shown as new at the deadline): nothing more this call.
    if (m_TimedOut || (m_Stop && m_Stop->load())) {
      if (error >= 0) Ff().av_packet_unref(m_Packet);
      *reason = m_TimedOut ? "no frame within the time allowed" : "stopped";
      return Result::kFailed;
    }
    if (error == AVERROR_EOF || (error < 0 && Ff().avio_feof(m_Format->pb))) {
      m_Draining = true;
      Ff().avcodec_send_packet(m_Codec, nullptr);
      continue;
    }
    if (error < 0) {
      *reason = ErrorText(error);
      return Result::kFailed;
    }
    if (m_Packet->stream_index == m_Stream) {
      m_PacketRead = std::chrono::steady_clock::now();
      error = Ff().avcodec_send_packet(m_Codec, m_Packet);
      // A damaged packet is skipped; the stream goes on.
      if (error < 0 && error != AVERROR(EAGAIN) && error != AVERROR_INVALIDDATA) {
        Ff().av_packet_unref(m_Packet);
        *reason = "decoding: " + ErrorText(error);
        return Result::kFailed;
      }
    }
    Ff().av_packet_unref(m_Packet);
  }
}

bool VideoInput::Rewind() {
  if (!m_Format) return false;
  // The deadline of the last Next may have passed already and would abort the seek at once.
  m_Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The second attempt seeks the input as a whole and accepts any position at or before time 0.
  if (Ff().av_seek_frame(m_Format, m_Stream, 0, AVSEEK_FLAG_BACKWARD) < 0 &&
      Ff().avformat_seek_file(m_Format, -1, INT64_MIN, 0, 0, 0) < 0)
    return false;
  // A drained decoder reports only the end until it is flushed, and Next would not read packets
  // while m_Draining is set.
  Ff().avcodec_flush_buffers(m_Codec);
  m_Draining = false;
  return true;
}

bool VideoInput::Convert(std::string* reason) {
  if (m_Frame->width != m_Width || m_Frame->height != m_Height) {
    if (m_Frame->width <= 0 || m_Frame->height <= 0 || m_Frame->width > kMaxRecordedSide ||
        m_Frame->height > kMaxRecordedSide) {
      *reason = "frame size " + std::to_string(m_Frame->width) + " x " + std::to_string(m_Frame->height) + " is not played";
      return false;
    }
    m_Width = m_Frame->width;
    m_Height = m_Frame->height;
  }
  // The same conversion the ffmpeg command makes by default (bicubic; no scaling here).
  const AVPixelFormat target = m_Gray ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24;
  m_Scaler = Ff().sws_getCachedContext(m_Scaler, m_Width, m_Height, static_cast<AVPixelFormat>(m_Frame->format), m_Width,
                                  m_Height, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!m_Scaler) {
    *reason = "pixel format cannot be converted";
    return false;
  }
  // The frame's own matrix and range, set for every frame as the ffmpeg command sets them (a
  // full-range or BT.709 stream converted with the defaults plays with washed-out or shifted colours).
  int *inverse, *table, sourceFull, targetFull, brightness, contrast, saturation;
  Ff().sws_getColorspaceDetails(m_Scaler, &inverse, &sourceFull, &table, &targetFull, &brightness, &contrast, &saturation);
  if (m_Frame->color_range != AVCOL_RANGE_UNSPECIFIED) sourceFull = m_Frame->color_range == AVCOL_RANGE_JPEG;
  // Gray to gray keeps its values whatever their range.
  if (m_Gray) targetFull = sourceFull;
  const int* coefficients = Ff().sws_getCoefficients(m_Frame->colorspace);
  Ff().sws_setColorspaceDetails(m_Scaler, coefficients, sourceFull, coefficients, targetFull, brightness, contrast,
                                saturation);
  // swscale's vector code writes whole blocks past a row's end (up to 7 pixels of a 24-bit row) and
  // leaves the last columns unconverted when the stride has no room for them: it writes into a frame
  // of FFmpeg's own allocation, rows aligned and padded for this CPU, whose rows are then copied out.
  if (!m_Converted) m_Converted = Ff().av_frame_alloc();
  if (!m_Converted) {
    *reason = "out of memory";
    return false;
  }
  if (m_Converted->width != m_Width || m_Converted->height != m_Height || m_Converted->format != target) {
    Ff().av_frame_unref(m_Converted);
    m_Converted->width = m_Width;
    m_Converted->height = m_Height;
    m_Converted->format = target;
    if (Ff().av_frame_get_buffer(m_Converted, 0) < 0) {
      Ff().av_frame_unref(m_Converted);
      *reason = "out of memory";
      return false;
    }
  }
  if (Ff().sws_scale(m_Scaler, m_Frame->data, m_Frame->linesize, 0, m_Height, m_Converted->data,
                     m_Converted->linesize) != m_Height) {
    *reason = "pixel conversion failed";
    return false;
  }
  const size_t rowBytes = static_cast<size_t>(m_Width) * Components();
  m_Pixels.resize(rowBytes * m_Height);
  for (int row = 0; row < m_Height; ++row)
    std::memcpy(m_Pixels.data() + row * rowBytes, m_Converted->data[0] + static_cast<ptrdiff_t>(row) * m_Converted->linesize[0],
                rowBytes);
  return true;
}
