#!/bin/sh
# Main-thread wake-ups with a stale picture, against the idle loop without any picture, on a
# virtual display (Xvfb 1024 x 768), per second over a quiet interval: the idle loop's waits
# (the main thread's polls of its wake-up and the X connection together, counted by strace
# in a second interval) and the main thread's
# context switches (/proc/<pid>/task/<pid>/status, voluntary and involuntary; a display blocks
# several times on the X server and the renderer's threads).
#  - floor: the OpenIGTLink source with no sender, so no frame ever comes and no overlay runs;
#  - stale: a one-pass replay of a six-frame recording that has ended: the picture dimmed under
#    "END OF RECORDING", the banner renewed twice a second.
#
#   scripts/stale-wakeups.sh [viewer binary] [seconds]     (defaults: build/quillon 10)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VIEWER=${1:-$ROOT/build/quillon}
SECONDS_IDLE=${2:-10}
case $VIEWER in /*) ;; *) VIEWER=$(pwd)/$VIEWER ;; esac
WORK=$(mktemp -d /tmp/quillon-stale-XXXXXX)
XVFB_PID=
trap 'kill $XVFB_PID 2>/dev/null; rm -rf "$WORK"' EXIT
. "$ROOT/scripts/viewer-session.sh"
require_tools python3 Xvfb strace
# Six 64 x 48 frames 0.2 s apart, as PLUS writes a MetaImage sequence.
python3 - "$WORK/six.mha" <<'PY'
import sys
w, h, n = 64, 48, 6
header = "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
header += "CompressedData = False\nDimSize = %d %d %d\nElementType = MET_UCHAR\n" % (w, h, n)
header += "".join("Seq_Frame%04d_Timestamp = %.1f\n" % (k, 0.2 * k) for k in range(n))
header += "ElementDataFile = LOCAL\n"
data = bytes((x * 7 + y * 13 + k * 40) % 256 for k in range(n) for y in range(h) for x in range(w))
open(sys.argv[1], "wb").write(header.encode() + data)
PY
start_virtual_display "$WORK" || exit 1
switches() { awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/$1/task/$1/status; }
measure() {  # measure <label> <line to wait for>: wake-ups per second of VIEWER_PID
  await_line "$WORK/$1/out.txt" "$2"
  sleep 2
  a=$(switches $VIEWER_PID); sleep "$SECONDS_IDLE"; b=$(switches $VIEWER_PID)
  # The loop's wait polls two descriptors (its wake-up and the X connection); Xlib's waits for
  # the server's replies poll one.
  timeout -s INT "$SECONDS_IDLE" strace -e trace=poll -p $VIEWER_PID -o "$WORK/$1/polls.txt" 2>/dev/null || true
  polls=$(grep -c '^poll(\[{fd=[0-9]*, events=POLLIN}, {fd=[0-9]*, events=POLLIN}\], 2,' "$WORK/$1/polls.txt" || true)
  echo "$1: $(( ${polls:-0} / SECONDS_IDLE )) idle-loop waits and $(( (b - a) / SECONDS_IDLE )) context switches of the main thread per second"
  kill -TERM $VIEWER_PID; wait $VIEWER_PID || true
}
start_viewer "$WORK/floor" "$VIEWER" QUILLON_SCANNER=openigtlink QUILLON_IGTL_PORT=9
measure floor "loaded .* from"
start_viewer "$WORK/stale" "$VIEWER" QUILLON_SCANNER=replay QUILLON_REPLAY="$WORK/six.mha" QUILLON_REPLAY_LOOP=0
measure stale "no new frames since"
echo "stale: $(grep -c "frames again" "$WORK/stale/out.txt" || true) \"frames again\" records during the run"
