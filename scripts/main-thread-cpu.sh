#!/bin/sh
# The main thread's cost per drawn frame against the least receiver's, on one virtual display
# (Xvfb 1024 x 768), at each frame rate:
#  - the floor program in its paced mode (quillon_floor <seconds> <rate>: a thread announces
#    frames through an eventfd, the main thread sleeps on it and the X connection, draws the
#    same texture with the same GL state), its own thread CPU time per drawn frame;
#  - the viewer on the simulated scanner at that rate: its main thread's CPU time
#    (/proc/<pid>/task/<pid>/schedstat) over the drawn frames of its accounting lines
#    (QUILLON_STATS_SECONDS=1) in the same span;
#  - then, with strace on the viewer's main thread for the same span, its read calls (the
#    message queue's eventfd) that returned EAGAIN per drawn frame, its recvmsg calls of the X
#    connection that did (Xlib's own, after each reply and in GLUT's check for events), and
#    its calls of each kind.
# QUILLON_RUNS=n repeats and ends with the medians.
#
#   scripts/main-thread-cpu.sh [build folder] [seconds] [frame rates...]   (defaults: build 10 30 60)
set -e
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
shift 2 2>/dev/null || shift $#
RATES=${*:-30 60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
VIEWER=${QUILLON_VIEWER:-$BUILD/quillon}
. "$ROOT/scripts/viewer-session.sh"
require_tools Xvfb strace python3
RUNS=${QUILLON_RUNS:-1}
WORK=$(mktemp -d /tmp/quillon-cpu-XXXXXX)
XVFB_PID=
trap 'kill $XVFB_PID 2>/dev/null; rm -rf "$WORK"' EXIT
start_virtual_display "$WORK" || exit 1
grep -m1 'model name' /proc/cpuinfo

oncpu_ns() { awk '{ print $1 }' /proc/$1/task/$1/schedstat; }
# drawn <out.txt>: the drawn count of the last accounting line.
drawn() { grep '^Frames: ' "$1" | tail -n 1 | awk -F'[ ,;]+' '{ print $14 }'; }
lines() { grep -c '^Frames: ' "$1" 2>/dev/null || true; }
# after_line <out.txt> <count>: waits for accounting line number count.
after_line() { await_line "$1" '^Frames: ' "$2"; }

viewer() {
  rate=$1 run=$WORK/run-$1-$2
  start_viewer "$run" "$VIEWER" QUILLON_FRAME_RATE=$rate QUILLON_STATS_SECONDS=1
  pid=$VIEWER_PID
  after_line "$run/out.txt" 3
  n=$(lines "$run/out.txt"); t0=$(oncpu_ns $pid); d0=$(drawn "$run/out.txt")
  after_line "$run/out.txt" $((n + SECONDS_EACH))
  t1=$(oncpu_ns $pid); d1=$(drawn "$run/out.txt")
  # The same span under strace: the main thread's calls, EAGAIN ones apart.
  strace -e trace=read,recvmsg,poll,ppoll -p $pid -o "$run/trace.txt" 2>/dev/null &
  tracer=$!
  until [ -s "$run/trace.txt" ]; do sleep 0.05; done
  n=$(lines "$run/out.txt"); d2=$(drawn "$run/out.txt")
  after_line "$run/out.txt" $((n + SECONDS_EACH))
  d3=$(drawn "$run/out.txt")
  kill $tracer; wait $tracer 2>/dev/null || true
  kill -TERM $pid; wait $pid || true
  python3 - "$rate" "$SECONDS_EACH" "$t0" "$t1" "$d0" "$d1" "$d2" "$d3" "$run/trace.txt" <<'PY' | tee -a "$WORK/viewer.txt"
import re, sys
rate, span, t0, t1, d0, d1, d2, d3, trace = sys.argv[1:]
frames = max(1, int(d1) - int(d0)); traced = max(1, int(d3) - int(d2))
calls, eagain = {}, {"read": 0, "recvmsg": 0}
for line in open(trace):
    m = re.match(r"(\w+)\(", line)
    if not m: continue
    calls[m.group(1)] = calls.get(m.group(1), 0) + 1
    if "EAGAIN" in line and m.group(1) in eagain: eagain[m.group(1)] += 1
print("Viewer at %s fps: %.1f drawn/s, main thread %.3f ms CPU per drawn frame; under strace %.2f EAGAIN reads "
      "per drawn frame, %.2f EAGAIN recvmsg of the X connection (%s over %d frames)" % (rate, frames / float(span),
      (int(t1) - int(t0)) / 1e6 / frames, eagain["read"] / float(traced), eagain["recvmsg"] / float(traced),
      ", ".join("%d %s" % (v, k) for k, v in sorted(calls.items())), traced))
PY
}

floor() {
  "$BUILD/quillon_floor" $((SECONDS_EACH + 1)) "$1" | grep '^Floor at' | tee -a "$WORK/floor.txt"
}

pass=1
while [ $pass -le "$RUNS" ]; do
  [ "$RUNS" -gt 1 ] && echo "Run $pass of $RUNS"
  for rate in $RATES; do floor $rate; viewer $rate $pass; done
  pass=$((pass + 1))
done
python3 - "$WORK/floor.txt" "$WORK/viewer.txt" <<'PY'
import re, statistics, sys
floor, viewer = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"Floor at (\S+) fps: .* ([0-9.]+) ms CPU", line)
    if m: floor.setdefault(float(m.group(1)), []).append(float(m.group(2)))
for line in open(sys.argv[2]):
    m = re.match(r"Viewer at (\S+) fps: .* ([0-9.]+) ms CPU per drawn frame; under strace ([0-9.]+) EAGAIN reads", line)
    if m: viewer.setdefault(float(m.group(1)), []).append((float(m.group(2)), float(m.group(3))))
for rate in sorted(viewer):
    f = statistics.median(floor.get(rate, [float("nan")]))
    v = statistics.median(c for c, _ in viewer[rate]); e = statistics.median(a for _, a in viewer[rate])
    print("At %g fps over %d runs: viewer %.3f ms / floor %.3f ms CPU per drawn frame = %.2f; %.2f EAGAIN reads per frame"
          % (rate, len(viewer[rate]), v, f, v / f, e))
PY
