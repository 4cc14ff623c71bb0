#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the dev relay, builds velto twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer), runs every test under both, runs each
# fuzz target briefly, then cross-builds the Windows programs and tests them under wine
# (scripts/windows/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELTO_JOBS:-$(nproc)}

bash scripts/setup.sh

if [ -f scripts/build-devrelay.sh ]; then
  echo "== devrelay"
  bash scripts/build-devrelay.sh "$root/build/devrelay"
  bash scripts/test-devrelay.sh
  export VELTO_DEVRELAY="$root/build/devrelay"
fi

run_suite() {
  local dir=$1; shift
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja -DVELTO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON

# A smoke run of every fuzz target; scripts/fuzz.sh alone runs them longer.
VELTO_JOBS=$jobs bash scripts/fuzz.sh 10

VELTO_JOBS=$jobs bash scripts/windows/build.sh "$root/build-windows"
VELTO_JOBS=$jobs bash scripts/windows/test.sh "$root/build-windows" "$root/build"
echo "== all tests passed"
