#!/usr/bin/env bash
# Short runs, counted by exit code: `quillon --version`, a start-up that fails (an unknown
# scanner) and `quillon_export --help`, each N times (default 2000). Prints one line per command
# with its exit codes and how often each came; fails when any run ended by a signal (code > 128)
# or with a code the command never gives.
# Usage: scripts/exit-codes.sh [N] [build folder]
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-2000}
build=$(cd "${2:-build}" 2>/dev/null && pwd) || { echo "no build folder ${2:-build}"; exit 2; }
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
if [ $failed -ne 0 ]; then
  echo "exit codes: some runs did not end as expected"
  exit 1
fi
echo "exit codes: every run ended as expected"
