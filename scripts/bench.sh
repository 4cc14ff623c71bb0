#!/usr/bin/env bash
# Builds and runs the benchmarks; not part of the tests.
#   transport  our transports against the Go reference implementations on loopback (bench/transport)
#   e2e        a local service through the dev relay's gateway and `velto up`, against the same
#              service reached directly: rate, latency, bulk transfer, the agent's memory and CPU
#              time (bench/e2e)
# Usage: scripts/bench.sh [transport|e2e|all] [build-dir]   (default: all, in build-bench, an optimised build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=all
case "${1:-}" in
  transport | e2e | all) which=$1; shift ;;
esac
dir=${1:-$root/build-bench}
jobs=${VELTO_JOBS:-$(nproc)}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
status=0
if [ "$which" != e2e ]; then
  cmake --build "$dir" -j "$jobs" --target transport_bench transport_peer
  "$dir/bench/transport/transport_bench" || status=1
fi
if [ "$which" != transport ]; then
  bash "$root/scripts/build-devrelay.sh" "$dir/devrelay" >/dev/null
  cmake --build "$dir" -j "$jobs" --target e2e_bench velto
  VELTO_DEVRELAY="$dir/devrelay" "$dir/bench/e2e/e2e_bench" || status=1
fi
exit $status
