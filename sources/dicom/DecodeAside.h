// Decoding on a thread the caller can leave behind. CharLS and OpenJPEG cannot be stopped inside
// a decode, and some streams hold them for seconds (a JPEG-LS stream cut before its end keeps
// CharLS busy about 4 s whatever the frame's size; a 4096 x 4096 JPEG 2000 frame takes OpenJPEG
// about 1 s): a caller that waited would hold the replay, and the viewer's exit, as long. Here
// the caller waits at most a limit, or until it is asked to stop; a decode still running then is
// left behind: it runs on over buffers of its own, ends by itself, and its result is dropped.
//
// At most one decode is left behind at a time while frames are read: when another overruns while
// one still runs, the caller waits on until either ends (or it is asked to stop), so stuck
// threads and the frames they hold never pile up. A decode left behind at exit touches nothing
// the exit frees: it owns its input, its output and its fault.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct AsideDecode {
  std::vector<unsigned char> input;  // the compressed frame
  std::vector<char> output;          // the decoded frame, sized by the caller
  std::string fault;                 // why it failed
  // Runs on the decoding thread over the members above; whatever it captures must be copies.
  std::function<bool(AsideDecode&)> run;
};

enum class AsideResult {
  kDecoded,  // run gave true within the limit; work holds its buffers back
  kFailed,   // run gave false within the limit (work.fault says why); buffers back
  kOverran,  // still running at the limit: left behind, work is empty
  kStopped,  // stopping() held first: left behind, work is empty
};

// Runs work.run on a thread of its own (named "frame decode") and waits for it, asking
// stopping (when set) every few milliseconds.
AsideResult DecodeAside(AsideDecode& work, std::chrono::milliseconds limit, const std::function<bool()>& stopping);
