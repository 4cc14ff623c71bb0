#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and UBSan, into build-fuzz/) and
# runs each one for a while from its seed corpus under fuzz/corpus. New inputs and any failing one
# are kept under build-fuzz/findings/<target>/; a failing input belongs in the unit tests after.
#
# Usage: scripts/fuzz.sh [seconds per target] [target ...]
#   default 300 seconds for every target; the test command runs each for a short smoke run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift || true
out=$root/build-fuzz
jobs=${VELTO_JOBS:-$(nproc)}

echo "== build $out"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTO_TESTS=OFF -DVELTO_FUZZ=ON >/dev/null
cmake --build "$out" --target fuzzers -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in "$out"/fuzz/fuzz_*; do targets+=("${program##*/fuzz_}"); done
fi
for name in "${targets[@]}"; do
  work=$out/findings/$name
  mkdir -p "$work/corpus"
  echo "== fuzz $name (${seconds}s)"
  if ! "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$work/" "$work/corpus" "$root/fuzz/corpus/$name" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "fuzz $name: failed; the input is kept in $work/" >&2
    exit 1
  fi
  grep -E '^Done|#[0-9]+ *DONE' "$work/log" | tail -n 1 || true
done
