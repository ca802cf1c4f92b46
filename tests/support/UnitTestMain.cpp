// The unit tests' entry point: the viewer's objects made as the viewer's main makes them (ITK's
// threads chosen first), then the tests.
#include "shell/Globals.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  MakeViewerObjects();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
