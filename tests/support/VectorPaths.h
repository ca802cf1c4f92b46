// Tests run once per vector path (base/VectorPath.h): every path the processor runs is
// checked against the per-pixel reference, and the others are skipped by name, never run quietly
// on a narrower one.
//
//   class MyTest : public OnVectorPath<> {};
//   TEST_P(MyTest, Something) { ... }
//   INSTANTIATE_VECTOR_PATHS(MyTest);   // MyTest.Something/sse2, /ssse3, /avx2, /avx512
#pragma once

#include "base/VectorPath.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Failures name the path, not its bytes.
inline void PrintTo(VectorPath path, std::ostream* out) { *out << VectorPathName(path); }

// SetUp takes the test's path, or skips the test naming the path the processor lacks; TearDown
// goes back to the processor's own.
template <typename Base = ::testing::Test>
class OnVectorPath : public Base, public ::testing::WithParamInterface<VectorPath> {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (!UseVectorPath(GetParam()))
      GTEST_SKIP() << "the " << VectorPathName(GetParam()) << " path: this processor lacks its instructions (it has "
                   << VectorPathName(ProcessorVectorPath()) << ")";
  }
  void TearDown() override {
    UseVectorPath(ProcessorVectorPath());
    Base::TearDown();
  }
};

#define INSTANTIATE_VECTOR_PATHS(Suite)                                                                            \
  INSTANTIATE_TEST_SUITE_P(, Suite,                                                                                \
                           ::testing::Values(VectorPath::kSse2, VectorPath::kSsse3, VectorPath::kAvx2,           \
                                             VectorPath::kAvx512),                                                 \
                           [](const ::testing::TestParamInfo<VectorPath>& info) { return std::string(VectorPathName(info.param)); })
