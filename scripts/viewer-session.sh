# Sourced by the scripts that run the viewer on a virtual display.

# require_tools <tool>...: stops the script when one is missing.
require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh)"; exit 2; }
  done
}

# start_virtual_display <folder>: starts Xvfb (1024 x 768) on a display number Xvfb picks
# itself, waits until it accepts clients and exports DISPLAY; XVFB_PID is set for the caller to
# stop it. Xvfb's files go in <folder>. Fails with Xvfb's own error when it does not come up.
start_virtual_display() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$1/xvfb-display" 2>"$1/xvfb-errors" &
  XVFB_PID=$!
  i=0
  while [ ! -s "$1/xvfb-display" ] && kill -0 "$XVFB_PID" 2>/dev/null && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  if [ ! -s "$1/xvfb-display" ] || ! kill -0 "$XVFB_PID" 2>/dev/null; then
    echo "Error: the virtual display (Xvfb) did not start:" >&2
    cat "$1/xvfb-errors" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$1/xvfb-display")"
  export DISPLAY
}

# start_hogs <count>: that many CPU hogs (yes > /dev/null) beside a measurement, said when there
# are any; their ids are added to HOG_PIDS for the caller to stop them.
start_hogs() {
  local k=0
  while [ $k -lt "$1" ]; do
    yes > /dev/null &
    HOG_PIDS="$HOG_PIDS $!"
    k=$((k + 1))
  done
  [ "$1" -gt 0 ] && echo "$1 CPU hogs running beside the measurement"
  return 0
}

# start_viewer <folder> <viewer binary> [NAME=value]...: the viewer working in <folder>, its run
# folders in <folder>/runs, with the settings given; its console goes to <folder>/out.txt.
# VIEWER_PID is set.
start_viewer() {
  folder=$1
  binary=$2
  shift 2
  mkdir -p "$folder/runs"
  (cd "$folder" && exec env QUILLON_RUN_ROOT="$folder/runs/" "$@" "$binary" > "$folder/out.txt" 2>&1) &
  VIEWER_PID=$!
}

# await_line <file> <pattern> [times]: waits until the pattern has appeared that many times
# (default 1) in the file; after 60 s stops the script with the file's last lines.
# A file that does not exist yet counts as no line.
await_line() {
  i=0
  while :; do
    # grep fails while the file is missing or holds no such line: not an error under set -e.
    seen=$(grep -c "$2" "$1" 2>/dev/null || true)
    [ "${seen:-0}" -lt "${3:-1}" ] || break
    sleep 0.05
    i=$((i + 1))
    [ $i -lt 1200 ] || { echo "no \"$2\" line in $1:"; tail -5 "$1"; exit 1; }
  done
}
