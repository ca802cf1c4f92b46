// Which vector instructions the pixel loops (the fit's row copy and blend, the gray stretch, the
// frame event's 24-bit rows) use: the widest the processor has, found once, or a narrower one
// chosen by a test or a benchmark so that every path is run and timed on one machine.
//
// Paths, narrowest first; each includes the ones before it:
//   sse2    the x86-64 baseline (elsewhere: the plain loops)
//   ssse3   byte shuffles of 16 bytes
//   avx2    32-byte integer vectors
//   avx512  64-byte vectors with byte permutes (AVX-512 BW and VBMI)
#pragma once

enum class VectorPath { kSse2, kSsse3, kAvx2, kAvx512 };

// The widest path this processor (and its operating system) runs.
VectorPath ProcessorVectorPath();
// The path the loops take now: the processor's, unless UseVectorPath chose another.
VectorPath ActiveVectorPath();
// The loops take path from now on, on every thread; false (and nothing changed) when the
// processor cannot run it.
bool UseVectorPath(VectorPath path);
// "sse2", "ssse3", "avx2" or "avx512".
const char* VectorPathName(VectorPath path);
