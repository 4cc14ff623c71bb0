#!/usr/bin/env bash
# Cross-builds the Windows programs (velto.exe) and their unit tests with mingw-w64, against the
# static libraries of scripts/windows/build-deps.sh (built once, then taken from its cache).
#
# Usage: scripts/windows/build.sh [build-dir]   (default: build-windows)
# VELTO_JOBS sets the parallel jobs (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-windows}

echo "== windows dependencies"
prefix=$(bash "$root/scripts/windows/build-deps.sh" | tail -n1)
[ -d "$prefix" ] || { echo "windows build: build-deps.sh named no prefix" >&2; exit 1; }

echo "== windows build $out"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DVELTO_WINDOWS_PREFIX="$prefix" >/dev/null
cmake --build "$out" -j "${VELTO_JOBS:-$(nproc)}"
echo "windows build: $out/velto.exe, $out/veltod.exe"
