#!/bin/sh
# Instructions per byte of the OpenIGTLink CRC-64 (ISA-L) and of the table CRC it replaced,
# counted by callgrind over BM_Crc64 (an 820 x 616 RGB body): counts without timing noise.
#
#   scripts/crc-instructions.sh [build folder]   (default build)
set -e
BUILD=${1:-build}
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/install-deps.sh)"; exit 2; }
OUT=$(mktemp /tmp/quillon-callgrind-XXXXXX)
trap 'rm -f "$OUT"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$OUT" --compress-strings=no --compress-pos=no \
  "$BUILD/quillon_bench" --benchmark_filter='^BM_Crc64/' --benchmark_min_time=0.05 > /dev/null 2>&1
# Inclusive instructions and calls of each function, from the calls= records of its callers.
awk '
  /^fn=/ { fn = substr($0, 4) }
  /^cfn=/ { callee = substr($0, 5) }
  /^calls=/ { pending = callee; calls[callee] += substr($1, 7); getline; split($0, c, " "); inclusive[pending] += c[2] }
  END {
    for (name in calls) {
      if (name ~ /^igtlwire::Crc64\(/) { isal = inclusive[name] / calls[name] }
      if (name ~ /^igtlwire::Crc64ByTable\(/) { table = inclusive[name] / calls[name] }
    }
    if (!isal || !table) { print "functions not found in the profile"; exit 1 }
    bytes = 72 + 820 * 616 * 3
    printf "Crc64 (ISA-L):  %.3f instructions per byte\n", isal / bytes
    printf "Crc64ByTable:   %.3f instructions per byte\n", table / bytes
    printf "ratio:          %.2f\n", isal / table
  }' "$OUT"
