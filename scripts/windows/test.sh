#!/usr/bin/env bash
# Tests the Windows build of scripts/windows/build.sh under wine: the programs import nothing but
# Windows' own DLLs, the unit tests pass (through CTest, which runs them under wine), and velto.exe
# works end to end against the dev relay (scripts/windows/e2e.sh).
#
# Usage: scripts/windows/test.sh [build-dir] [linux-build-dir]   (defaults: build-windows, build)
# The end-to-end scenarios shared with the Linux build come from the Linux build's test program
# tests/e2e/agent_e2e_test. VELTO_DEVRELAY names a built dev relay; without it the relay is built
# into the build dir.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath "${1:-$root/build-windows}")
e2e_test=$(realpath "${2:-$root/build}")/tests/e2e/agent_e2e_test
[ -f "$out/velto.exe" ] || { echo "windows tests: no $out/velto.exe; run scripts/windows/build.sh first" >&2; exit 1; }
[ -x "$e2e_test" ] || { echo "windows tests: no $e2e_test; build the Linux target agent_e2e_test first" >&2; exit 1; }
source "$root/scripts/windows/wine-env.sh"
wine_prefix_init "$out/wineprefix"
# One wine server for the whole run, instead of one started and stopped around every test program.
wineserver --persistent
# wine's own background processes (services, devices, desktop) start with the first program and live
# as long as the server; started here, they never hold a test program's output pipe open.
wine cmd /c exit >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

echo "== windows programs: Windows DLLs only"
system_dlls='^(kernel32|advapi32|bcrypt|crypt32|ncrypt|ws2_32|user32|shell32|ole32|iphlpapi|secur32|userenv|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$'
mapfile -t programs < <(find "$out" -name '*.exe' -not -path '*/wineprefix/*' -not -path '*/CMakeFiles/*')
for program in "${programs[@]}"; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
    grep -vE "$system_dlls" || true)
  if [ -n "$foreign" ]; then
    echo "FAIL: ${program#"$out"/} imports DLLs that are not part of Windows: $foreign"
    exit 1
  fi
done
echo "PASS: ${#programs[@]} programs import only Windows system DLLs"

echo "== windows unit tests under wine"
# Tests that ask for what wine does not give, with the reason; they run in the Linux build.
skipped=(
  "Udp.ClosedPortIsReportedAsRefused|wine never reports an ICMP port-unreachable to a poll on a connected UDP socket"
  "Tcp.RefusedDialAndBadAddressesSayWhy|it checks the C library's wording of socket errors; Windows has its own"
)
exclude=""
for entry in "${skipped[@]}"; do
  echo "SKIP: ${entry%%|*}: ${entry#*|}"
  exclude+="${exclude:+|}^${entry%%|*}\$"
done
ctest --test-dir "$out" --output-on-failure -j "${VELTO_JOBS:-$(nproc)}" -E "$exclude"

echo "== windows end to end under wine"
devrelay=${VELTO_DEVRELAY:-}
if [ -z "$devrelay" ]; then
  devrelay=$out/devrelay
  bash "$root/scripts/build-devrelay.sh" "$devrelay"
fi
bash "$root/scripts/windows/e2e.sh" "$out/velto.exe" "$devrelay" "$out/e2e" "$e2e_test"
