#!/usr/bin/env bash
# cmake/CheckLayers.cmake: passes on the repository, and fails on a copy of it where a lower
# layer includes a higher one (the source record writer's header from the frame event's layer),
# naming the file and the include.
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
cmake -DSOURCE_DIR="$root" -P "$root/cmake/CheckLayers.cmake"
work=$(mktemp -d /tmp/quillon-layers-XXXXXX)
trap 'rm -rf "$work"' EXIT
for folder in platform base sources processing scanner calibration display input server shell export study; do
  mkdir -p "$work/$folder"
  [ -d "$root/$folder" ] && cp -r "$root/$folder/." "$work/$folder/"
done
echo '#include "shell/MainLoop.h"' >> "$work/base/FrameEvents.cpp"
if output=$(cmake -DSOURCE_DIR="$work" -P "$root/cmake/CheckLayers.cmake" 2>&1); then
  echo "the check passed an include that points up"
  exit 1
fi
grep -q 'base/FrameEvents.cpp: #include "shell/MainLoop.h"' <<< "$output" || { echo "$output"; exit 1; }
echo '#include "display/Display.h"' >> "$work/export/SequenceExport.cpp"
sed -i '$d' "$work/base/FrameEvents.cpp"
if cmake -DSOURCE_DIR="$work" -P "$root/cmake/CheckLayers.cmake" > /dev/null 2>&1; then
  echo "the check let the export tool use the display"
  exit 1
fi
