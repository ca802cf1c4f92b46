#!/usr/bin/env bash
# Short runs, counted by exit code: `quillon --version`, a start-up that fails (an unknown
# scanner) and `quillon_export --help`, each N times (default 2000), then the viewer on a
# virtual display ended by SIGTERM early in its start, S times (default 200). Prints one line
# per command with its exit codes and how often each came; fails when any run ended by a signal
# (code > 128) or with a code the command never gives, or an early SIGTERM did not end the
# viewer with its "clean exit" line.
# Usage: scripts/exit-codes.sh [N] [build folder] [S]
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/viewer-session.sh
runs=${1:-2000}
build=$(cd "${2:-build}" 2>/dev/null && pwd -P) || { echo "no build folder ${2:-build}"; exit 2; }
signal_runs=${3:-200}
require_tools Xvfb readelf
for binary in "$build/quillon" "$build/quillon_export"; do
  [ -x "$binary" ] || { echo "needs $binary (cmake --build <build> --target quillon quillon_export)"; exit 2; }
done
work=$(mktemp -d /tmp/quillon-exit-codes-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runs"
export QUILLON_RUN_ROOT="$work/runs/"

failed=0
# count <name> <expected code> <command...>
count() {
  local name=$1 expected=$2
  shift 2
  declare -A seen=()
  local i code
  for ((i = 0; i < runs; i++)); do
    (cd "$work" && exec "$@") > /dev/null 2>&1
    code=$?
    seen[$code]=$(( ${seen[$code]:-0} + 1 ))
  done
  local summary=""
  for code in $(printf '%s\n' "${!seen[@]}" | sort -n); do
    summary+=" exit $code: ${seen[$code]};"
    [ "$code" = "$expected" ] || failed=1
  done
  echo "$name ($runs runs):${summary%;}"
}

count "quillon --version" 0 "$build/quillon" --version
count "quillon with an unknown scanner" 3 env QUILLON_SCANNER=no-such-scanner "$build/quillon"
count "quillon_export --help" 0 "$build/quillon_export" --help

# The dynamic loader is done with the viewer once the executable's relocated data is made
# read-only: one read-only mapping of it more than the read-only segments exec maps. A signal
# before that cannot be caught by any code of the viewer; any later one must end it cleanly.
read_only_segments=$(readelf -lW "$build/quillon" | awk '$1 == "LOAD" && $7 == "R" && $8 ~ /^0x/' | wc -l)
loader_done() {
  local mapped
  mapped=$(grep -c " r--p .* $build/quillon\$" "/proc/$1/maps" 2>/dev/null)
  [ "${mapped:-0}" -gt "$read_only_segments" ]
}
# The viewer is sent SIGTERM 5 to 60 ms after it is started (the delays spread over the runs),
# or as soon as its loader is done when that comes later; each run must end with exit code 0
# and "clean exit" as its last line.
start_virtual_display "$work" || exit 1
trap 'kill "$XVFB_PID" 2>/dev/null; rm -rf "$work"' EXIT
declare -A outcomes=()
late_loader=0
for ((i = 0; i < signal_runs; i++)); do
  (cd "$work" && exec "$build/quillon") > "$work/signalled.txt" 2>&1 &
  viewer=$!
  printf -v pause '0.%03d' $((5 + i * 37 % 56))
  sleep "$pause"
  if ! loader_done "$viewer"; then
    late_loader=$((late_loader + 1))
    deadline=$((SECONDS + 60))
    until loader_done "$viewer"; do
      [ $SECONDS -lt $deadline ] || { echo "the viewer's loader was not seen done in 60 s (/proc/$viewer/maps)"; exit 1; }
    done
  fi
  kill -TERM "$viewer"
  wait "$viewer"
  code=$?
  outcome="exit $code"
  [ "$(tail -n 1 "$work/signalled.txt")" = "clean exit" ] && outcome+=" with clean exit"
  outcomes[$outcome]=$(( ${outcomes[$outcome]:-0} + 1 ))
done
summary=""
for outcome in "${!outcomes[@]}"; do
  summary+=" $outcome: ${outcomes[$outcome]};"
  [ "$outcome" = "exit 0 with clean exit" ] || failed=1
done
echo "quillon sent SIGTERM 5-60 ms after start ($signal_runs runs, $late_loader of them once the loader was done):${summary%;}"
if [ $failed -ne 0 ]; then
  echo "exit codes: some runs did not end as expected"
  exit 1
fi
echo "exit codes: every run ended as expected"
