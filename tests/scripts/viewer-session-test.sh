#!/usr/bin/env bash
# scripts/viewer-session.sh: await_line keeps waiting while the file it watches does not exist
# yet, and while it holds no such line, also under set -e as the measurement scripts run it.
# The file appears during await_line's first pause and the line during its third (sleep is
# replaced for that), so the test needs no timing: a wait that returned early did not pause
# three times.
set -eu
source "$(dirname "$0")/../../scripts/viewer-session.sh"
work=$(mktemp -d /tmp/quillon-await-XXXXXX)
trap 'rm -rf "$work"' EXIT
watched="$work/out.txt"
pauses=0
sleep() {
  pauses=$((pauses + 1))
  [ $pauses -ne 1 ] || echo "starting" >> "$watched"
  [ $pauses -lt 3 ] || echo "Frames: ready" >> "$watched"
}
await_line "$watched" "Frames:"
if [ $pauses -ne 3 ] || [ "$(grep -c "Frames:" "$watched" 2>/dev/null)" != 1 ]; then
  echo "await_line returned after $pauses pauses, before the line was written"
  exit 1
fi
# A second line asked for: it waits on through the pauses that add it.
pauses=0
await_line "$watched" "Frames:" 2
[ "$(grep -c "Frames:" "$watched")" = 2 ] || { echo "await_line returned before the second line"; exit 1; }
echo "await_line waited for the file and for each line"
