#!/usr/bin/env bash
# Configures and builds the viewer, the tests and the benchmarks in build/ (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
