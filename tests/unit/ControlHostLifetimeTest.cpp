// The control host lives in static storage and is destroyed at exit, after every static that the
// framework made later than it (the list of live dialogs among them). Its destructor must not
// reach any of those; AddressSanitizer reports a use after free in the child otherwise.
#include "scanner/InvisibleDialog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ControlHostLifetimeTest, AHostMadeBeforeTheFrameworkIsDestroyedSafelyAtExit) {
  EXPECT_EXIT(
      {
        setenv("QUILLON_SCANNER", "none", 1);  // no controls: only the dialog's own lifetime counts
        static InvisibleDialog host;           // complete before the framework's statics exist
        host.Create(IDD_INVISIBLE_DIALOG, nullptr);
        exit(0);  // destroys the framework's statics, then the host
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
