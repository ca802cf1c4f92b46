#!/bin/sh
# The main thread at rest and a key's way through it, on a virtual display (Xvfb 1024 x 768):
#  - wake-ups per second: the main thread's context switches (/proc/<pid>/status, voluntary
#    and involuntary) over a quiet interval, with the simulated scanner at 1 frame per second
#    (so the figure includes that frame's own wake-ups);
#  - key latency: a key press injected with XTest, timed from the injection to its "b pressed"
#    console line (the viewer flushes each line), median and worst of a series; includes the
#    X server's own handling of the key.
#
#   scripts/idle-and-keys.sh [viewer binary] [seconds]     (defaults: build/quillon 10)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VIEWER=${1:-$ROOT/build/quillon}
SECONDS_IDLE=${2:-10}
case $VIEWER in /*) ;; *) VIEWER=$(pwd)/$VIEWER ;; esac
WORK=$(mktemp -d /tmp/quillon-idle-XXXXXX)
XVFB_PID=
trap 'kill $XVFB_PID 2>/dev/null; rm -rf "$WORK"' EXIT
. "$ROOT/scripts/virtual-display.sh"
start_virtual_display "$WORK" || exit 1
mkdir -p "$WORK/runs"
(cd "$WORK" && QUILLON_RUN_ROOT=$WORK/runs/ QUILLON_FRAME_RATE=1 exec "$VIEWER" > "$WORK/out.txt" 2>&1) &
PID=$!
i=0
until grep -q "loaded .* from" "$WORK/out.txt" 2>/dev/null; do
  sleep 0.1; i=$((i + 1)); [ $i -lt 300 ] || { echo "viewer did not start"; cat "$WORK/out.txt"; exit 1; }
done
sleep 2
switches() { awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/$PID/task/$PID/status; }
a=$(switches); sleep "$SECONDS_IDLE"; b=$(switches)
echo "main thread: $(( (b - a) / SECONDS_IDLE )) wake-ups per second at rest (1 frame per second)"
python3 - "$WORK/out.txt" <<'PY'
import ctypes, os, sys, time
x = ctypes.CDLL("libX11.so.6"); xt = ctypes.CDLL("libXtst.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
code = x.XKeysymToKeycode(d, 0x62)  # b
path = sys.argv[1]
times = []
for k in range(20):
    before = open(path).read().count("b pressed")
    time.sleep(0.2 + 0.013 * k)  # land anywhere in the viewer's idle wait
    start = time.monotonic()
    xt.XTestFakeKeyEvent(d, code, 1, 0); xt.XTestFakeKeyEvent(d, code, 0, 0); x.XFlush(d)
    while open(path).read().count("b pressed") == before:
        if time.monotonic() - start > 2: break
    times.append((time.monotonic() - start) * 1000)
times.sort()
print("key to its console line: %.2f ms median, %.2f ms 90th percentile, %.2f ms worst of %d"
      % (times[len(times) // 2], times[len(times) * 9 // 10 - 1], times[-1], len(times)))
PY
kill -TERM $PID; wait $PID || true
