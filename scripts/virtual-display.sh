# Sourced by the scripts that run the viewer on a virtual display. start_virtual_display <folder>
# starts Xvfb (1024 x 768) on a display number Xvfb picks itself, waits until it accepts
# clients and exports DISPLAY; XVFB_PID is set for the caller to stop it. Xvfb's files go in
# <folder>. Fails with Xvfb's own error when it does not come up.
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
