// The processor's vector path, asked of it once, and the path the loops take.
#include "base/VectorPath.h"

#include <atomic>

namespace {

VectorPath Detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // All three are needed: a processor with avx512f but no avx512vbmi falls through to the avx2
  // test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    return VectorPath::kAvx512;
  if (__builtin_cpu_supports("avx2")) return VectorPath::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return VectorPath::kSsse3;
#endif
  return VectorPath::kSse2;
}

// -1 until a path is chosen: the processor's.
std::atomic<int> chosen{-1};

}  // namespace

VectorPath ProcessorVectorPath() {
  // Initialised once, even when several threads make the first call together.
  static const VectorPath widest = Detect();
  return widest;
}

VectorPath ActiveVectorPath() {
  // Relaxed order is enough, since no other data is published through this value.
  const int path = chosen.load(std::memory_order_relaxed);
  return path < 0 ? ProcessorVectorPath() : static_cast<VectorPath>(path);
}

bool UseVectorPath(VectorPath path) {
  // Relies on the enum running from narrowest to widest: where kAvx2 (2) is the widest, kAvx512
  // (3) is refused and kSsse3 (1) is stored.
  if (static_cast<int>(path) > static_cast<int>(ProcessorVectorPath())) return false;
  chosen.store(static_cast<int>(path), std::memory_order_relaxed);
  return true;
}

const char* VectorPathName(VectorPath path) {
  switch (path) {
    case VectorPath::kSse2:
      return "sse2";
    case VectorPath::kSsse3:
      return "ssse3";
    case VectorPath::kAvx2:
      return "avx2";
    case VectorPath::kAvx512:
      return "avx512";
  }
  return "?";
}
