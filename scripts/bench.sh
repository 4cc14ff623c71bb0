#!/usr/bin/env bash
# Builds and runs the benchmarks; not part of the tests.
#   transport  our transports against the Go reference implementations on loopback, and the Go
#              stack against itself in one process (bench/transport)
#   e2e        a local service through the dev relay's gateway and `velto up`, and through the Go
#              reference agent (bench/e2e/goagent), against the same service reached directly:
#              rate, latency, bulk transfer, the agents' memory and CPU time; then the agents on a
#              bad network through an impairment proxy (bench/e2e)
#   soak       `velto up` behind the relay under steady mixed traffic for some minutes (default 5),
#              with a hung local service and forced reconnects: its memory, threads and open files
#              after a warm-up and at the end, and the requests that failed (bench/e2e/soak.h);
#              not part of all
# Under all, the end-to-end benchmark holds the agent to the transport benchmark's QUIC figures of
# the same run (handed on in the build dir); alone, it says those goals were not measured.
# The results go to standard output, the builds and progress to standard error.
# Usage: scripts/bench.sh [transport|e2e|all] [build-dir]   (default: all, in build-bench, an optimised build)
#        scripts/bench.sh soak [minutes] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=all
case "${1:-}" in
  transport | e2e | all | soak) which=$1; shift ;;
esac
minutes=5
if [ "$which" = soak ] && [[ "${1:-}" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  minutes=$1
  shift
fi
dir=${1:-$root/build-bench}
jobs=${VELTO_JOBS:-$(nproc)}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
dir=$(cd "$dir" && pwd)
if [ "$which" = soak ]; then
  bash "$root/scripts/build-devrelay.sh" "$dir/devrelay" >/dev/null
  cmake --build "$dir" -j "$jobs" --target e2e_bench velto >&2
  VELTO_DEVRELAY="$dir/devrelay" exec "$dir/bench/e2e/e2e_bench" soak "$minutes"
fi
figures=$dir/bench-transport-figures.txt
rm -f "$figures"
status=0
if [ "$which" != e2e ]; then
  cmake --build "$dir" -j "$jobs" --target transport_bench transport_peer >&2
  VELTO_BENCH_FIGURES="$figures" "$dir/bench/transport/transport_bench" || status=1
fi
if [ "$which" != transport ]; then
  bash "$root/scripts/build-devrelay.sh" "$dir/devrelay" >/dev/null
  bash "$root/bench/e2e/goagent/build.sh" "$dir/goagent" >&2
  cmake --build "$dir" -j "$jobs" --target e2e_bench velto >&2
  VELTO_DEVRELAY="$dir/devrelay" VELTO_GOAGENT="$dir/goagent" VELTO_BENCH_FIGURES="$figures" \
    "$dir/bench/e2e/e2e_bench" || status=1
fi
exit $status
