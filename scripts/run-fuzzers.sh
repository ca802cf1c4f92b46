#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for the given seconds (default 30), starting from its seed
# corpus fuzz/corpus/<harness>/. New inputs collect in build-fuzz/corpus/<harness>/, crashes
# in build-fuzz/crashes/. Fails when a harness finds a crash.
#   scripts/run-fuzzers.sh                    # each for 30 s (CI)
#   scripts/run-fuzzers.sh 3600               # each for an hour
#   scripts/run-fuzzers.sh 600 MouseFuzzer    # one harness
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=(CalibrationFileFuzzer ColoredPixelsFuzzer CounterFileFuzzer FrameFuzzer MouseFuzzer DetectionFuzzer
  IgtlFuzzer RecordingFuzzer CaptureLogFuzzer DicomFuzzer VideoFuzzer)
scripts/install-deps.sh
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j2 --target "${harnesses[@]}"
mkdir -p build-fuzz/crashes
for harness in "${harnesses[@]}"; do
  mkdir -p "build-fuzz/corpus/$harness"
  rm -f "build-fuzz/crashes/$harness-"*
  echo "== $harness, ${seconds} s"
  # Frames and detections are large inputs; the rest are small files and numbers.
  case $harness in
    FrameFuzzer) limits=(-max_len=65536 -rss_limit_mb=4096) ;;
    DetectionFuzzer) limits=(-max_len=16384) ;;
    IgtlFuzzer | RecordingFuzzer | VideoFuzzer) limits=(-max_len=65536) ;;
    *) limits=(-max_len=4096) ;;
  esac
  ASAN_OPTIONS=detect_leaks=0 "build-fuzz/fuzz/$harness" "build-fuzz/corpus/$harness" "fuzz/corpus/$harness" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$harness-" "${limits[@]}" \
    2>&1 | grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|frames delivered|detections run|messages framed|recordings opened|videos opened|listings|==[0-9]+== ?ERROR|.*Assertion .* failed|.*check failed|SUMMARY)' || true
  if ls "build-fuzz/crashes/$harness-"* >/dev/null 2>&1; then
    echo "$harness found a crash: $(ls "build-fuzz/crashes/$harness-"*)"
    exit 1
  fi
done
