// One FFmpeg input: a video file, a network stream (UDP, RTP, RTSP, HTTP) or a V4L2 capture
// device, its first video stream decoded frame by frame into 8-bit gray (when the stream's pixel
// format is a gray one) or red, green, blue, with each frame's presentation time. Every blocking
// call (opening, probing, reading) polls an interrupt callback, so a stop request or a deadline
// ends it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class VideoInput {
 public:
  // The FFmpeg protocols a live stream may use, by its URL and in what that opens in turn: files,
  // UDP and RTP (bound to the URL's address), RTSP (over its own TCP connection), TCP, HTTP and
  // HTTPS (over TLS). Others (pipes, file descriptors, FTP, SMB, concatenations...) are refused.
  static constexpr const char* kStreamProtocols = "file,udp,rtp,rtsp,tcp,http,https,tls";
  struct Options {
    std::string url;          // a file, a URL, or /dev/videoN
    std::string videoSize;    // V4L2 only: "WxH" asked of the device (empty: its own)
    std::string pixelFormat;  // V4L2 only: e.g. "yuyv422" or "mjpeg" (empty: its own)
    // The FFmpeg protocols it may use, comma-separated: a file's playlist or description cannot
    // open the network.
    std::string protocols = "file";
  };
  enum class Result { kFrame, kEnd, kFailed };

  // stop is polled by every blocking call; while it holds, they give up.
  explicit VideoInput(const std::atomic<bool>* stop);
  ~VideoInput();
  VideoInput(const VideoInput&) = delete;
  VideoInput& operator=(const VideoInput&) = delete;

  // Checks url before it is opened: its FFmpeg protocol is one of protocols (comma-separated),
  // and an input that listens (udp://, rtp://, tcp://...?listen=1) names the address it binds.
  // *everyAddress tells whether that is every address of the machine (0.0.0.0 or ::).
  static bool CheckUrl(const std::string& url, const std::string& protocols, bool* everyAddress, std::string* reason);

  // Opens and probes the input within timeout; false with the reason.
  bool Open(const Options& options, std::chrono::milliseconds timeout, std::string* reason);
  void Close();
  // Decodes the next frame, waiting at most timeout for it.
  Result Next(std::chrono::milliseconds timeout, std::string* reason);
  // Back to the first frame (files); false when the input cannot seek.
  bool Rewind();

  // The last decoded frame: rows top-down, Components() interleaved values per pixel.
  const unsigned char* Pixels() const { return m_Pixels.data(); }
  int Width() const { return m_Width; }
  int Height() const { return m_Height; }
  int Components() const { return m_Gray ? 1 : 3; }
  // Its presentation time in seconds from the stream's origin.
  double Seconds() const { return m_Seconds; }
  // e.g. "h264, 320 x 240 yuv420p, 25 fps"
  std::string Description() const;
  // The stream's nominal frames per second; 0 when it gives none.
  double FrameRate() const { return m_FrameRate; }
  // When the packet last given to the decoder had been read whole (a live frame's receipt).
  std::chrono::steady_clock::time_point PacketRead() const { return m_PacketRead; }
  // True when the last Next stopped because its deadline passed (not a stop request or an error).
  bool TimedOut() const { return m_TimedOut; }
  // True when the last Open failed on the frame size the input gives (a video, not an unknown file).
  bool SizeRefused() const { return m_SizeRefused; }

 private:
  static int InterruptCallback(void* self);
  bool Convert(std::string* reason);

  const std::atomic<bool>* m_Stop;
  std::chrono::steady_clock::time_point m_Deadline;
  bool m_TimedOut = false;
  std::chrono::steady_clock::time_point m_PacketRead;
  bool m_SizeRefused = false;
  AVFormatContext* m_Format = nullptr;
  AVCodecContext* m_Codec = nullptr;
  AVFrame* m_Frame = nullptr;
  AVFrame* m_Converted = nullptr;  // swscale's output, FFmpeg's rows; copied out into m_Pixels
  AVPacket* m_Packet = nullptr;
  SwsContext* m_Scaler = nullptr;
  int m_Stream = -1;
  bool m_Draining = false;  // the demuxer has ended; the decoder gives what it still holds
  bool m_Gray = false;
  int m_Width = 0, m_Height = 0;
  double m_FrameRate = 0;
  double m_Seconds = 0;
  std::vector<unsigned char> m_Pixels;
};
