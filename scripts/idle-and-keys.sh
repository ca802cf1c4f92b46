#!/bin/sh
# The main thread at rest and a key's way through it, on a virtual display (Xvfb 1024 x 768):
#  - wake-ups per second: the main thread's context switches (/proc/<pid>/status, voluntary
#    and involuntary) over a quiet interval, with the simulated scanner at 1 frame per second
#    (so the figure includes that frame's own wake-ups);
#  - key latency: a key press injected with XTest, timed from the injection to its "b pressed"
#    console line (the viewer flushes each line), median and worst of a series; includes the
#    X server's own handling of the key;
#  - key handling: a second series with strace on the main thread, timed from the read that
#    brings the key from the X connection to the write of its console line: the viewer's own
#    share (strace's overhead included).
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
. "$ROOT/scripts/viewer-session.sh"
start_virtual_display "$WORK" || exit 1
start_viewer "$WORK" "$VIEWER" QUILLON_FRAME_RATE=1
PID=$VIEWER_PID
await_line "$WORK/out.txt" "loaded .* from"
sleep 2
switches() { awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/$PID/task/$PID/status; }
a=$(switches); sleep "$SECONDS_IDLE"; b=$(switches)
echo "main thread: $(( (b - a) / SECONDS_IDLE )) wake-ups per second at rest (1 frame per second)"
keys() {
python3 - "$WORK/out.txt" "$1" <<'PY'
import ctypes, os, sys, time
x = ctypes.CDLL("libX11.so.6"); xt = ctypes.CDLL("libXtst.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
code = x.XKeysymToKeycode(d, 0x62)  # b
path, label = sys.argv[1], sys.argv[2]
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
if label:
    print("%s: %.2f ms median, %.2f ms 90th percentile, %.2f ms worst of %d"
          % (label, times[len(times) // 2], times[len(times) * 9 // 10 - 1], times[-1], len(times)))
PY
}
keys "key to its console line"
strace -tt -e trace=recvmsg,write -p $PID -o "$WORK/trace.txt" 2>/dev/null &
STRACE=$!
until [ -s "$WORK/trace.txt" ]; do sleep 0.1; done  # attached: the idle loop's next call shows
keys ""
kill $STRACE; wait $STRACE 2>/dev/null || true
python3 - "$WORK/trace.txt" <<'PY'
import re, sys
def ms(line):
    h, m, s = line.split()[0].split(":")
    return (int(h) * 3600 + int(m) * 60 + float(s)) * 1000
read, times = None, []
for line in open(sys.argv[1]):
    if "recvmsg(" in line and re.search(r"= [1-9][0-9]*$", line): read = ms(line)
    elif 'write(1, "b pressed' in line and read is not None: times.append(ms(line) - read)
times.sort()
print("key read to its console line (strace): %.2f ms median, %.2f ms worst of %d"
      % (times[len(times) // 2], times[-1], len(times)))
PY
kill -TERM $PID; wait $PID || true
