#!/usr/bin/env bash
# Installs what is missing, builds the viewer, and starts it on the simulated scanner.
# With a display ($DISPLAY set) the viewer runs full-screen until End, Ctrl+C or SIGTERM.
# Without one it runs on a virtual display of its own for a few seconds, saves a screenshot
# and ends.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh

echo "Building the viewer in build/ (the first build takes several minutes)..."
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j2 --target quillon

# The working folder holds the calibration file, the detection images and the run folders.
work="$repo/run"
mkdir -p "$work/CalibrationLog"
cd "$work"

if [ -n "${DISPLAY:-}" ]; then
  echo "Starting the viewer on $DISPLAY (End quits)."
  exec "$repo/build/quillon"
fi

seconds=${QUILLON_DEMO_SECONDS:-6}
xvfb_files=$(mktemp -d)
XVFB_PID=
trap 'kill $XVFB_PID 2>/dev/null || true; rm -rf "$xvfb_files"' EXIT
. "$repo/scripts/viewer-session.sh"
start_virtual_display "$xvfb_files" || exit 1
display=$DISPLAY
echo "Virtual display $display is up; running the viewer for ${seconds} s."

DISPLAY="$display" "$repo/build/quillon" &
viewer=$!
sleep "$seconds"
if ! kill -0 "$XVFB_PID" 2>/dev/null; then
  echo "Error: the virtual display $display ended while the viewer ran:" >&2
  cat "$xvfb_files/xvfb-errors" >&2
  kill -TERM "$viewer" 2>/dev/null || true
  exit 1
fi
screenshot="$work/screenshot.png"
import -display "$display" -window root "$screenshot"
kill -TERM "$viewer"
status=0
wait "$viewer" || status=$?

run_folder=$(ls -td "$work"/[0-9]*-[0-9]* 2>/dev/null | head -n 1)
echo
echo "Viewer ended with exit code $status after ${seconds} s on a virtual display."
echo "Screenshot: $screenshot"
echo "Run folder: $run_folder"
echo "Run log:    $run_folder/log.txt"
exit "$status"
