// The unit tests' entry point: the viewer's objects made as the viewer's main makes them (ITK's
// threads chosen first), the frame sources installed and the frame accounting listening, then
// the tests.
#include "base/FrameAccounting.h"
#include "processing/FrameProcessor.h"
#include "sources/Sources.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  MakeViewerObjects();
  SetControlCreator(CreateConfiguredSourceControl);
  AddFrameListener(&frameAccounting);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
