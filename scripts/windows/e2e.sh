#!/usr/bin/env bash
# velto.exe under wine against the dev relay on the Linux side of loopback. First the scenarios
# shared with the Linux build: the end-to-end test program of the Linux build (agent_e2e_test) runs
# them against the Windows programs (VELTO_E2E_WINDOWS_BUILD), with the names in shared_scenarios
# below; that program also holds the checks only the Windows build has (WindowsOnlyTest). Then the
# scenarios still checked only here: veltod.exe behind its notification-area icon on a screen of its
# own (icon, menu, Quit, the session's end, the information box), the background agent through the
# logon task (install, status, stop, logon, uninstall), the full install and uninstall from a
# download folder, and update from the relay's release server. One line per check here,
# "PASS: ..." or "FAIL: ..."; the exit status is the verdict.
#
# Usage: scripts/windows/e2e.sh <velto.exe> <devrelay> <work-dir> <agent_e2e_test>
# veltod.exe, the stand-ins and the test program tests/windows/tray_poke.exe are taken from
# velto.exe's build folder. The work dir gets the wine prefix (WINEPREFIX; kept, so later runs start
# fast), the relay's state and every program's output. wine's USERPROFILE is the prefix's own user
# folder; it is emptied of velto's state first.
set -euo pipefail
[ $# = 4 ] || { echo "usage: $0 <velto.exe> <devrelay> <work-dir> <agent_e2e_test>" >&2; exit 2; }
velto_exe=$(realpath "$1")
build_dir=$(dirname "$velto_exe")
veltod_exe=$build_dir/veltod.exe
tray_poke=$build_dir/tests/windows/tray_poke.exe
devrelay=$(realpath "$2")
mkdir -p "$3"
work=$(realpath "$3")
e2e_test=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-env.sh"
wine_prefix_init "$work/wineprefix"

# The scenarios of the Linux build's end-to-end tests that the Windows build must pass too.
shared_scenarios=(
  AgentTest.VersionThenLoginSayWhatTheyDid
  Routes/RegistrationTest.RegistersReportsServicesAndBeatsOncePerPeriod/QuicDefaultKeystore
  Transports/GatewayTest.ForwardsRequestsToTheLocalService/*
  AgentTest.SecondAgentInTheSessionIsRefused
  Signals/ShutdownTest.ClosesTheConnectionSaysDisconnectedAndExitsZero/CtrlCOver*
  WindowsOnlyTest.*
)
echo "== scenarios shared with the Linux build, under wine"
# The test program enters a network of its own; the wine server it starts there makes the programs'
# sockets, so none may be running for the prefix yet.
wineserver -k >/dev/null 2>&1 || true
wineserver -w
filter=$(IFS=:; echo "${shared_scenarios[*]}")
VELTO_DEVRELAY=$devrelay VELTO_E2E_WINDOWS_BUILD=$build_dir "$e2e_test" --gtest_filter="$filter" --gtest_brief=1 ||
  { echo "FAIL: the shared scenarios under wine (above)"; shared_failed=1; }
wineserver -k >/dev/null 2>&1 || true
wineserver -w
echo "== scenarios checked only here"

# Only what this test sets reaches velto: the runner's own VELTO_ settings would change its behaviour.
unset VELTO_CONTROL_URL VELTO_RELAY_URL VELTO_ORG_ID VELTO_AUTH_TOKEN VELTO_KEYSTORE VELTO_KEYSTORE_KEEP_FILES \
  VELTO_RELAY_WSS_URL VELTO_SERVICES VELTO_SSH_ADDR VELTO_SSH_IDENTITY

failures=${shared_failed:-0}
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Stops the whole run: what follows depends on this step.
fatal() {
  echo "FAIL: $*"
  echo "windows e2e: stopped after a failure that the remaining checks depend on (outputs in $work)"
  exit 1
}

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

# --- the relay
rm -rf "$work/relay" "$work/out"
mkdir -p "$work/relay" "$work/out"
for program in "$veltod_exe" "$tray_poke"; do
  [ -f "$program" ] || fatal "no $program; build the targets veltod and tray_poke"
done
"$devrelay" -state "$work/relay" -control 0 -quic 0 -wss 0 -gateway 0 -admin 0 \
  -release 0 -release-files "velto.exe=$velto_exe,veltod.exe=$veltod_exe" \
  >"$work/relay/ready" 2>"$work/relay/devrelay.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^devrelay ready' "$work/relay/ready" && break; sleep 0.1; done
grep -q '^devrelay ready' "$work/relay/ready" || fatal "devrelay did not start (log: $work/relay/devrelay.log)"
address() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$work/relay/ready"; }
control=$(address control) quic=$(address quic) admin=$(address admin)
admin_get() { curl -sS --fail --max-time 70 "http://$admin$1"; }
admin_post() { curl -sS --fail --max-time 70 -H 'Content-Type: application/json' -d "$2" "http://$admin$1"; }

home_unix=$(wine_user_dir)
rm -rf "$home_unix/.velto"

# run_program <program.exe> <args...>: runs to its end; output in $work/out/<n>.out and .err, status
# in $status. run_velto <args...>: the same for velto.exe.
runs=0
run_program() {
  runs=$((runs + 1))
  out=$work/out/$runs.out err=$work/out/$runs.err
  status=0
  timeout 120 wine "$@" >"$out" 2>"$err" || status=$?
}
run_velto() { run_program "$velto_exe" "$@"; }

stop_agent() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Milliseconds since the epoch, of now or of an RFC 3339 time.
millis() { date ${1:+-d "$1"} +%s%3N; }

# The id of the device's open, registered connection.
open_connection() {
  admin_get "/admin/connections?open=1&registered=1&role=agent&deviceId=$device" |
    sed -n 's/.*"id": *"\([^"]*\)".*/\1/p' | head -n1
}

# closed_within <connection> <since> <ms>: the relay saw the connection closed at most <ms> after
# <since> (milliseconds since the epoch); how long after in $delay. Asked for 3 s, as the relay may
# log the close a moment late.
closed_within() {
  local closed
  for _ in $(seq 30); do
    closed=$(admin_get "/admin/connections?role=agent&deviceId=$device" | python3 -c '
import json, sys
for c in json.load(sys.stdin)["connections"]:
    if c["id"] == sys.argv[1] and not c["open"]: print(c["closedAt"])' "$1")
    [ -z "$closed" ] || break
    sleep 0.1
  done
  [ -n "$closed" ] || return 1
  delay=$(($(millis "$closed") - $2))
  [ "$delay" -le "$3" ]
}

# --- the device every scenario here uses
run_velto login --token dev-token --url "http://$control" --relay "$quic" --name wine-box
if [ $status != 0 ]; then
  fatal "velto.exe login: status $status: $(cat "$out" "$err")"
fi
device=$(sed -n 's/.*"deviceId": *"\([^"]*\)".*/\1/p' "$home_unix/.velto/config.json")
[ -n "$device" ] || fatal "velto.exe login wrote no device id to $home_unix/.velto/config.json"
registered() {  # <transport>: waits for the agent's registered connection over it
  admin_get "/admin/connections?open=1&registered=1&role=agent&deviceId=$device&transport=$1&wait=60" |
    grep -q '"registered": *true'
}

# --- veltod.exe, the windowless agent behind its notification-area icon, on an X screen of its own
# (Xvfb on a free display; wine then needs a wine server that knows the display). wine without an
# X tray manager shows the icons in a small window of its own, "Wine System Tray", at the screen's
# top left, so the icon's pixels are on the screen. tray_poke does what the desktop would: opens the
# menu through the icon's message, clicks an item, ends the session, closes a message box.
screen_count() {  # <rrggbb>: pixels of that colour on the screen now
  xwd -root -display "$DISPLAY" -silent >"$work/out/screen.xwd" && python3 "$here/xwd.py" count "$work/out/screen.xwd" "$1"
}
# veltod.exe --log-file <log>, in the background; its pid in $veltod.
start_veltod() {
  rm -f "$1"
  wine "$veltod_exe" --log-file "$(winepath -w "$1")" >"$work/out/veltod.out" 2>"$work/out/veltod.err" </dev/null &
  veltod=$!
  pids+=("$veltod")
}
# Whether the process <pid> ends within <seconds>; its exit status then in $code.
ends_within() {
  for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && return 1
  code=0
  wait "$1" || code=$?
}
rm -f "$work/xvfb.display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/xvfb.display" 2>"$work/out/xvfb.log" &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 100); do [ -s "$work/xvfb.display" ] && break; sleep 0.1; done
[ -s "$work/xvfb.display" ] || fatal "Xvfb did not start: $(cat "$work/out/xvfb.log")"
wineserver -k >/dev/null 2>&1 || true
wineserver -w
export DISPLAY=":$(head -n1 "$work/xvfb.display")"

veltod_log=$work/out/veltod.log
start_veltod "$veltod_log"
blue=0
if registered quic; then
  # The status poll shows the connection within a second or two.
  for _ in $(seq 30); do
    blue=$(screen_count 0EA5E9) || blue=0
    [ "$blue" -ge 30 ] && break
    sleep 0.5
  done
fi
if [ "$blue" -ge 30 ]; then
  pass "veltod.exe registers over QUIC and its tray icon turns sky blue ($blue pixels of #0EA5E9)"
else
  fail "veltod.exe: no sky-blue icon on the screen ($blue pixels): $(cat "$work/out/veltod.err" "$veltod_log" 2>&1)"
fi
# The menu's items and separators, in order: status, sharing, -, dashboard, log, -, version, update,
# -, quit. A click on the quit item sends its number (9) plus 1.
quit_command=10
if menu=$(wine "$tray_poke" menu | tr -d '\r') && sleep 0.5 && xwd -root -display "$DISPLAY" -silent >"$work/out/tray-menu.xwd" &&
  python3 "$here/xwd.py" png "$work/out/tray-menu.xwd" "$work/out/tray-menu.png" &&
  [ "$(python3 "$here/xwd.py" busy "$work/out/tray-menu.xwd" $menu)" -ge 200 ]; then
  pass "the icon's message opens the menu ($menu; screenshot $work/out/tray-menu.png)"
else
  fail "the tray menu did not open: '$menu'"
fi
conn=$(open_connection)
quit_at=$(wine "$tray_poke" command "$quit_command" | tr -d '\r') || quit_at=0
if ends_within "$veltod" 10 && [ "$code" = 0 ]; then
  pass "the menu's Quit ends veltod.exe with status 0"
else
  fail "veltod.exe after Quit: $(kill -0 "$veltod" 2>/dev/null && echo still running || echo "status $code")"
  stop_agent "$veltod"
fi
if closed_within "$conn" "$quit_at" 2000; then
  pass "the relay sees the connection closed within 2 s of Quit (${delay} ms)"
else
  fail "connection $conn after Quit: $(admin_get "/admin/connections?role=agent&deviceId=$device")"
fi
if grep -q "Online  device=$device" "$veltod_log"; then
  pass "veltod.exe writes the agent's output to its --log-file"
else
  fail "veltod.exe's log file: $(cat "$veltod_log" 2>&1)"
fi

# The session's end: the system may end the process as soon as WM_ENDSESSION returns (tray_poke ends
# it then), so the agent must have closed its connection by then. tray_poke prints when it sent the
# two messages and when the second returned; the relay may note the close a moment after.
start_veltod "$work/out/veltod-session.log"
registered quic || fail "veltod.exe did not register again: $(cat "$work/out/veltod.err")"
conn=$(open_connection)
# Past its start: the agent has reported its services on this connection.
admin_get "/admin/frames?type=service_report&direction=in&conn=$conn&wait=30" >/dev/null || true
poked=0
wine "$tray_poke" end-session >"$work/out/poke.out" 2>&1 || poked=$?
returned_at=$(tr -d '\r' <"$work/out/poke.out" | sed -n 3p)
if [ $poked = 0 ] && ends_within "$veltod" 10 && closed_within "$conn" "${returned_at:-0}" 300; then
  pass "at the session's end veltod.exe closes its connection before WM_ENDSESSION returns ($((delay)) ms after)"
else
  fail "veltod.exe at the session's end (tray_poke status $poked: $(tr '\r\n' '  ' <"$work/out/poke.out")): connection $conn: $(admin_get "/admin/connections?role=agent&deviceId=$device" | grep -E '"id"|"closedAt"' | tr -d ' \n')"
  stop_agent "$veltod"
fi

# Without --log-file: the information box, and status 0 once it is closed.
wine "$veltod_exe" >"$work/out/veltod-box.out" 2>&1 </dev/null &
veltod=$!
pids+=("$veltod")
if wine "$tray_poke" close-box veltora && ends_within "$veltod" 10 && [ "$code" = 0 ]; then
  pass "veltod.exe without --log-file shows the box 'veltora' and ends with status 0 once it is closed"
else
  fail "veltod.exe without --log-file: $(cat "$work/out/veltod-box.out")"
  stop_agent "$veltod"
fi
wineserver -k >/dev/null 2>&1 || true
wineserver -w
unset DISPLAY
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true

# --- the background agent: the logon task through our Task Scheduler stand-ins (wine's own
# schtasks and tasklist are silent stubs), first on WINEPATH, keeping their tasks under the work dir.
# The task runs the veltod.exe beside velto.exe; without a screen it has no icon but runs the agent
# all the same. `install --autostart-only` must return although the task's agent keeps running
# (nothing of the pipe it reads schtasks' answer from may reach the agent), and `service status`
# must report it.
no_connection() {  # waits up to <seconds> until the relay has no open connection of the device
  for _ in $(seq "$1"); do
    admin_get "/admin/connections?open=1&role=agent&deviceId=$device" | grep -q '"id"' || return 0
    sleep 1
  done
  return 1
}
running() { wine "$build_dir/standins/tasklist.exe" /FI "IMAGENAME eq $1" /NH | grep -qi "$1"; }
velto_running() { running velto.exe; }
daemon_running() { running veltod.exe; }
rm -rf "$work/tasks"
mkdir -p "$work/tasks"
export WINEPATH VELTO_STANDIN_TASKS
WINEPATH=$(winepath -w "$(dirname "$velto_exe")/standins")
VELTO_STANDIN_TASKS=$(winepath -w "$work/tasks")
run_velto service status
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out" | head -n3)" = "$(printf 'Not set to run in the background.\nSet it up with: velto service install\n  not registered with Task Scheduler')" ]; then
  pass "velto.exe service status before install: not registered"
else
  fail "velto.exe service status before install: status $status: $(cat "$out" "$err")"
fi
run_velto install --autostart-only
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out")" = "✓  veltora will start with Windows." ] && registered quic; then
  pass "velto.exe install --autostart-only returns, and the task's agent registers over QUIC"
else
  fail "velto.exe install --autostart-only: status $status: $(cat "$out" "$err")"
fi
admin_get "/admin/frames?type=service_report&direction=in&deviceId=$device&wait=30" >/dev/null || true
run_velto service status
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out" | head -n1)" = "Running in the background." ] &&
  tr -d '\r' <"$out" | grep -q "^  Connected via QUIC to $quic since " &&
  tr -d '\r' <"$out" | grep -q "^  Device: .* ($device)$"; then
  pass "velto.exe service status: running in the background, connected over QUIC"
else
  fail "velto.exe service status while running: status $status: $(cat "$out" "$err")"
fi
run_velto service stop
if [ $status = 0 ] && no_connection 45; then
  pass "velto.exe service stop ends the agent and the relay sees the device offline"
else
  fail "velto.exe service stop: status $status: $(cat "$out" "$err"); $(admin_get "/admin/connections?open=1&role=agent&deviceId=$device")"
fi
run_velto service status
if [ "$(tr -d '\r' <"$out" | head -n1)" = "Registered, but not running right now." ]; then
  pass "velto.exe service status after stop: registered, not running"
else
  fail "velto.exe service status after stop: $(cat "$out" "$err")"
fi
wine "$(dirname "$velto_exe")/standins/schtasks.exe" /Logon >/dev/null 2>&1 || true
if registered quic; then
  pass "a logon starts the background agent again"
else
  fail "after a simulated logon the agent did not register"
fi
run_velto uninstall --autostart-only --yes
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out")" = "✓  veltora no longer starts with Windows." ] && no_connection 45 &&
  ! daemon_running && [ -z "$(ls -A "$work/tasks")" ]; then
  pass "velto.exe uninstall --autostart-only removes the task and ends its agent"
else
  fail "velto.exe uninstall --autostart-only: status $status: $(cat "$out" "$err"); tasks: $(ls -A "$work/tasks")"
fi

# --- install and uninstall from a download folder in the user's profile: velto.exe and a
# veltod.exe copied into wine's own LOCALAPPDATA\veltora, the task started from there, the
# installed-applications entry in wine's registry and the Start Menu shortcut. An installed velto.exe
# that runs cannot be replaced, so it is moved aside and swept by the next install (while it runs the
# agent, the installed veltod.exe keeps its icon without one). Uninstall from the
# install folder ends at once and leaves the work to its copy in the temporary folder.
win_var() { wine cmd /c echo "%$1%" | tr -d '\r\n'; }
dashboard=$(sed -n 's/^VELTO_DASHBOARD_URL:STRING=//p' "$build_dir/CMakeCache.txt")
[ -n "$dashboard" ] || fatal "no VELTO_DASHBOARD_URL in $build_dir/CMakeCache.txt"
local_win=$(win_var LOCALAPPDATA)
install_win="$local_win\\veltora"
install_unix=$(winepath -u "$install_win")
legacy_unix=$(winepath -u "$local_win\\Velto")
temp_unix=$(winepath -u "$(win_var TEMP)")
shortcut_unix=$(winepath -u "$(win_var APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\veltora.url")
log_win="$(win_var USERPROFILE)\\.velto\\agent.log"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VeltoAgent'
download="$home_unix/Downloads/velto download"
rm -rf "$install_unix" "$legacy_unix" "$download" "$temp_unix/velto-uninstall.exe"
mkdir -p "$download" "$legacy_unix"
echo "an earlier version" >"$legacy_unix/velto.exe"
cp "$velto_exe" "$download/velto.exe"
cp "$veltod_exe" "$download/veltod.exe"
entry_value() { wine reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_SZ *//p"; }
# What install prints; "moved" when it copied the programs.
installed_text() {
  printf '\n✓  veltora is installed and running.\n'
  [ "${1:-}" != moved ] || printf '   Installed in: %s\n' "$install_win"
  printf '   Task Scheduler task "veltora", starts at logon\n   Logs: %s\n\n' "$log_win"
  printf '   Your machine is at %s/dashboard\n' "$dashboard"
  printf "   Remove it from your system's app list, or run: velto uninstall\n"
}
same_programs() {
  cmp -s "$download/velto.exe" "$install_unix/velto.exe" && cmp -s "$download/veltod.exe" "$install_unix/veltod.exe"
}

run_program "$download/velto.exe" install
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out")" = "$(installed_text moved)" ] && same_programs && daemon_running &&
  [ "$(entry_value InstallLocation)" = "$install_win" ] && iconv -f UTF-16 -t UTF-8 "$shortcut_unix" | grep -q "^URL=$dashboard/dashboard" &&
  [ ! -e "$legacy_unix" ]; then
  pass "velto.exe install copies both programs from the download folder, runs the installed veltod.exe and registers it"
else
  fail "velto.exe install from a download folder: status $status: $(cat "$out" "$err"); installed: $(ls -A "$install_unix"); entry: $(entry_value InstallLocation)"
fi

# Only one agent runs in the session: the installed veltod.exe's gives way first.
run_program "$install_unix/velto.exe" service stop
wine "$install_unix/velto.exe" up >"$work/out/agent-installed.out" 2>"$work/out/agent-installed.err" </dev/null &
installed_agent=$!
pids+=("$installed_agent")
for _ in $(seq 600); do grep -q "Online  device=$device" "$work/out/agent-installed.out" && break; sleep 0.1; done
grep -q "Online  device=$device" "$work/out/agent-installed.out" ||
  fail "the installed velto.exe up did not register: $(cat "$work/out/agent-installed.out" "$work/out/agent-installed.err")"
run_program "$download/velto.exe" install
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out")" = "$(installed_text moved)" ] && same_programs &&
  [ -f "$install_unix/velto.exe.old" ] && daemon_running; then
  pass "velto.exe install over a running installed velto.exe moves it aside to velto.exe.old and installs the new one"
else
  fail "velto.exe install over a running velto.exe: status $status: $(cat "$out" "$err"); installed: $(ls -A "$install_unix")"
fi
stop_agent "$installed_agent"
for _ in $(seq 50); do velto_running || break; sleep 0.2; done
run_program "$install_unix/velto.exe" install
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out")" = "$(installed_text)" ] && [ ! -e "$install_unix/velto.exe.old" ] &&
  same_programs && daemon_running; then
  pass "velto.exe install from the install folder copies nothing and sweeps velto.exe.old"
else
  fail "velto.exe install from the install folder: status $status: $(cat "$out" "$err"); installed: $(ls -A "$install_unix")"
fi

# --- update from the dev relay's release server (TLS with the relay's CA, version 0.4.0, our
# velto.exe and veltod.exe): --check, a refused archive leaving the installation as it
# was, then the update itself. The installed velto.exe is made to differ from the published one
# (bytes after the end of a program change nothing it does), so the update shows in its bytes.
export VELTO_RELEASE_URL VELTO_RELEASE_CA
VELTO_RELEASE_URL="https://$(address release)"
VELTO_RELEASE_CA=$(winepath -w "$work/relay/ca.pem")
printf 'an older build' >>"$install_unix/velto.exe"
cp "$install_unix/velto.exe" "$work/velto-older.exe"
update_leftovers() { ls -d "$temp_unix"/velto-update-* 2>/dev/null || true; }
header=$(printf 'Installed: 0.3.2\nLatest:    0.4.0\n')
run_program "$install_unix/velto.exe" update --check
if [ $status = 0 ] && [ "$(tr -d '\r' <"$out")" = "$(printf '%s\n\nUpdate available. Install it with: velto update' "$header")" ]; then
  pass "velto.exe update --check finds 0.4.0 on the release server"
else
  fail "velto.exe update --check: status $status: $(cat "$out" "$err")"
fi
admin_post /admin/release '{"mode":"wrong-checksum"}' >/dev/null
run_program "$install_unix/velto.exe" update
if [ $status = 1 ] && tr -d '\r' <"$err" | grep -q "checksum mismatch for velto_0.4.0_windows_amd64.zip — refusing to install" &&
  cmp -s "$work/velto-older.exe" "$install_unix/velto.exe" && [ -z "$(update_leftovers)" ]; then
  pass "velto.exe update refuses an archive whose checksum does not match, and changes nothing"
else
  fail "velto.exe update with a wrong checksum: status $status: $(cat "$out" "$err"); left: $(update_leftovers)"
fi
admin_post /admin/release '{"mode":"ok"}' >/dev/null
run_program "$install_unix/velto.exe" update
if [ $status = 0 ] && tr -d '\r' <"$out" | grep -q "^Installing…" && tr -d '\r' <"$out" | grep -q "veltora is installed and running" &&
  cmp -s "$velto_exe" "$install_unix/velto.exe" && daemon_running && [ -z "$(update_leftovers)" ]; then
  pass "velto.exe update downloads, verifies and installs 0.4.0 over the running velto.exe"
else
  fail "velto.exe update: status $status: $(cat "$out" "$err"); installed: $(ls -A "$install_unix"); left: $(update_leftovers)"
fi

run_program "$install_unix/velto.exe" uninstall --yes
first_status=$status
for _ in $(seq 75); do
  [ ! -e "$install_unix" ] && grep -q "veltora removed" "$out" && break
  sleep 0.2
done
removed_text=$(printf '✓  veltora removed. This machine will show as offline.\n   Your enrollment key was kept — reinstalling will not need a new one.')
if [ $first_status = 0 ] && [ "$(tr -d '\r' <"$out")" = "$removed_text" ] && [ ! -e "$install_unix" ] &&
  [ -z "$(ls -A "$work/tasks")" ] && ! daemon_running && [ -z "$(entry_value InstallLocation)" ] &&
  [ ! -e "$shortcut_unix" ] && cmp -s "$velto_exe" "$temp_unix/velto-uninstall.exe" &&
  [ -f "$home_unix/.velto/config.json" ]; then
  pass "velto.exe uninstall from the install folder: its copy in the temporary folder removes task, entry, shortcut and folder"
else
  fail "velto.exe uninstall from the install folder: status $first_status: $(cat "$out" "$err"); installed: $(ls -A "$install_unix" 2>&1); tasks: $(ls -A "$work/tasks")"
fi

if [ $failures = 0 ]; then
  echo "windows e2e: all checks passed"
else
  echo "windows e2e: $failures check(s) failed (outputs in $work)"
  exit 1
fi
