#!/bin/sh
# Frames served per second to 1, 2 and 4 OpenIGTLink clients, on a virtual display (Xvfb
# 1024 x 768): the viewer on the simulated scanner at a frame rate serves on a free port; each
# client (python3, a plain socket reading whole messages into one buffer, no CRC check) reads for the
# given seconds. From the viewer's own accounting lines (QUILLON_STATS_SECONDS=1), over the same
# span: frames delivered and drawn per second, and per client frames sent and dropped per second.
#
#   scripts/serve-rates.sh [build folder] [seconds] [frame rate]   (defaults: build 10 30)
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-10}
RATE=${3:-30}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
. "$ROOT/scripts/viewer-session.sh"
require_tools Xvfb python3
WORK=$(mktemp -d /tmp/quillon-serve-XXXXXX)
XVFB_PID=
trap 'kill $XVFB_PID 2>/dev/null; rm -rf "$WORK"' EXIT
start_virtual_display "$WORK" || exit 1
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$WORK/client.py" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
buffer = bytearray(1 << 21)
view = memoryview(buffer)
def read(n):
    # Into one buffer, kept: the client should cost as little as it can.
    got = 0
    while got < n:
        part = s.recv_into(view[got:n], n - got)
        if not part:
            sys.exit(0)
        got += part
    return view
while True:
    read(58)
    size = struct.unpack(">Q", bytes(view[42:50]))[0]
    while size > 0:
        chunk = min(size, len(buffer))
        read(chunk)
        size -= chunk
PY
OUT=$WORK/out.txt
start_viewer "$WORK" "$BUILD/quillon" QUILLON_FRAME_RATE=$RATE QUILLON_STATS_SECONDS=1 QUILLON_IGTL_SERVE_PORT=$PORT
PID=$VIEWER_PID
await() { await_line "$OUT" "$1" "$2"; }
count() { grep -c "$1" "$OUT" 2>/dev/null || true; }
await "^Frames: " 2
echo "load: $(uptime | sed 's/.*load average/load average/')"
gone=0
for clients in 1 2 4; do
  seen=$(count "connected ($clients of 8)")
  pids=
  for k in $(seq "$clients"); do
    python3 "$WORK/client.py" "$PORT" & pids="$pids $!"
  done
  await "connected ($clients of 8)" $((seen + 1))
  lines=$(count "^Frames: "); await "^Frames: " $((lines + 2))
  first=$(grep "^Frames: " "$OUT" | tail -1)
  lines=$(count "^Frames: "); await "^Frames: " $((lines + SECONDS_PER_RUN))
  last=$(grep "^Frames: " "$OUT" | tail -1)
  printf '%s\n%s\n' "$first" "$last" | python3 -c '
import re, sys
a, b = [line for line in sys.stdin.read().splitlines()]
n = int(sys.argv[1]); seconds = float(sys.argv[2])
def counts(line):
    delivered = int(re.search(r"Frames: (\d+) delivered", line).group(1))
    drawn = int(re.search(r"(\d+) drawn", line).group(1))
    clients = dict((m.group(1), (int(m.group(2)), int(m.group(3)))) for m in re.finditer(r"(127\.0\.0\.1:\d+) (\d+) sent, (\d+) dropped", line))
    return delivered, drawn, clients
d0, w0, c0 = counts(a); d1, w1, c1 = counts(b)
print("%d client(s): %.1f delivered/s, %.1f drawn/s" % (n, (d1 - d0) / seconds, (w1 - w0) / seconds))
for peer in sorted(c1):
    if peer in c0:
        print("  %s: %.1f sent/s, %.1f dropped/s" % (peer, (c1[peer][0] - c0[peer][0]) / seconds, (c1[peer][1] - c0[peer][1]) / seconds))
' "$clients" "$SECONDS_PER_RUN"
  kill $pids 2>/dev/null || true
  wait $pids 2>/dev/null || true
  gone=$((gone + clients))
  await " disconnected (" $gone
done
echo "load: $(uptime | sed 's/.*load average/load average/')"
kill -TERM "$PID"
wait "$PID" 2>/dev/null || true
