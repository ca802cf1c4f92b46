// The end-to-end tests' entry point: ITK's threads chosen before any ITK object.
#include "platform/ItkThreads.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  UseItkPlatformThreads();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
