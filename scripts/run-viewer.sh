#!/usr/bin/env bash
# Installs what is missing, builds, and starts the viewer on the simulated scanner.
# With a display ($DISPLAY set) the viewer runs full-screen until End, Ctrl+C or SIGTERM.
# Without one it runs on a virtual display for a few seconds, saves a screenshot and ends.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh
scripts/build.sh >/dev/null

# The working folder holds the calibration file, the detection images and the run folders.
work="$repo/run"
mkdir -p "$work/CalibrationLog"
cd "$work"

if [ -n "${DISPLAY:-}" ]; then
  exec "$repo/build/quillon"
fi

seconds=${QUILLON_DEMO_SECONDS:-6}
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

DISPLAY="$display" "$repo/build/quillon" &
viewer=$!
sleep "$seconds"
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
