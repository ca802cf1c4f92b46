#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer in build-asan/ and runs them: guards the frame
# transfer's wide stores and every other buffer write against reaching past its end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer" >/dev/null
cmake --build build-asan -j2 --target quillon_unit_tests
# The image and GL libraries keep caches until exit; leaks are not what this run looks for.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L unit --output-on-failure -j2 "$@"
