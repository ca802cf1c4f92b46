#!/usr/bin/env bash
# Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/ and
# runs the unit tests, then the viewer end to end (start-up, frames, a vessel detection, the
# exit) under both. Any finding fails the run: UBSan stops the program, and the end-to-end
# tests fail on anything the viewer writes to standard error or a non-zero exit code.
# Both also run LeakSanitizer, with Mesa's and X's own leaks suppressed by library name
# (cmake/lsan-suppressions.txt). Mesa unloads its driver before the leak check, which would
# leave those leaks without a name: the end-to-end run preloads cmake/keep-modules-loaded.c,
# which keeps every library loaded until the process ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-sanitize -j2 --target quillon_unit_tests quillon_e2e_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$(pwd)/cmake/lsan-suppressions.txt:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1
# The exit-code runs are left to the plain build: the sanitizers' own start-up comes before the
# viewer can hold its quit signals, and the runs start the viewer's window, whose GL driver's
# leaks only the end-to-end run below can name.
ctest --test-dir build-sanitize -L unit -E ExitCodesTest --output-on-failure -j2 "$@"
cc -shared -fPIC -O2 -o build-sanitize/keep-modules-loaded.so cmake/keep-modules-loaded.c
LD_PRELOAD=$(pwd)/build-sanitize/keep-modules-loaded.so ctest --test-dir build-sanitize -L e2e --output-on-failure \
  -R 'ViewerTest.StartsOnTheSimulatedScannerAndEndsCleanlyOnSigterm|DetectionTest' "$@"
