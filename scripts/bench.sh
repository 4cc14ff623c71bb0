#!/usr/bin/env bash
# Builds and runs the transport benchmark (bench/transport): our transports against the Go
# reference implementations on loopback, with ratios. Not part of the tests.
# Usage: scripts/bench.sh [build-dir]   (default: build-bench, an optimised build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-bench}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${VELTO_JOBS:-$(nproc)}" --target transport_bench transport_peer
"$dir/bench/transport/transport_bench"
