// Video through FFmpeg: a video file played as a recording (QUILLON_REPLAY), and the live video
// source (QUILLON_SCANNER=video) showing a network stream or a frame grabber as frames come.
//
// Settings read from the environment by the live source:
//   QUILLON_VIDEO         the stream's URL (udp://, rtp://, rtsp://, http://, a file) or /dev/videoN
//   QUILLON_VIDEO_SIZE    V4L2 only: the frame size asked of the device, e.g. 1920x1080
//   QUILLON_VIDEO_FORMAT  V4L2 only: the pixel format asked of the device, e.g. yuyv422 or mjpeg
#pragma once

#include "sources/SourceDevice.h"

#include <memory>
#include <string>

// The replay source over a video file FFmpeg can open: frames paced by their presentation times,
// looping as recordings do. Prints why and returns nullptr when the file cannot be played.
std::shared_ptr<SourceDevice> MakeVideoReplaySource(const std::string& path, bool loop);

// The live video source.
std::shared_ptr<SourceDevice> MakeVideoSource();

// How long the live source waits for a frame before it calls the stream stalled and reopens it.
constexpr auto kVideoStallTimeout = std::chrono::seconds(2);
