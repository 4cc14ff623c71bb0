#!/usr/bin/env bash
# The main job on this machine, end to end: builds velto and the dev relay, starts the relay (with
# its control plane, HTTP gateway and fake local AI services) in the background, enrolls this
# machine, starts `velto up` in the background, and shows a request reaching a local service
# through the relay's gateway, then what `velto status` says. Everything it keeps lives in
# build/demo (the demo's own HOME included; your ~/.velto is never touched), and it leaves the
# pieces running.
#
#   bash scripts/demo.sh               start (or restart) the demo
#   bash scripts/demo.sh --background  the same, with the windowless agent (veltod) run by the
#                                      logon task instead:
#                                      `velto install --autostart-only` with our Task Scheduler
#                                      stand-ins (build/standins), then `velto service status`
#   bash scripts/demo.sh stop          stop the agent (and remove its task) and the relay
#
# VELTO_DEMO_BUILD names another build directory (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_DEMO_BUILD:-$root/build}
demo=$build/demo
export HOME=$demo/home XDG_DATA_HOME=$demo/data
unset VELTO_CONTROL_URL VELTO_RELAY_URL VELTO_ORG_ID VELTO_AUTH_TOKEN VELTO_KEYSTORE VELTO_RELAY_WSS_URL \
  VELTO_SERVICES VELTO_SSH_ADDR

# The relay's default ports, on 127.0.0.1.
control=127.0.0.1:7440 quic=127.0.0.1:7443 gateway=127.0.0.1:7445 admin=127.0.0.1:7446

stop_one() {  # <name>: ends the process recorded in $demo/<name>.pid, if it still runs
  local pidfile=$demo/$1.pid
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    echo "stopped $1 (pid $pid)"
  fi
  rm -f "$pidfile"
}

# The stand-ins of the Windows programs the logon task is managed with, first on the search path,
# keeping their tasks in the demo's folder.
use_standins() {
  export PATH=$build/standins:$PATH VELTO_STANDIN_TASKS=$demo/tasks
}

stop_all() {
  if [ -d "$demo/tasks" ] && [ -x "$build/velto" ]; then
    (use_standins && "$build/velto" uninstall --autostart-only --yes)
    rm -rf "$demo/tasks"
  fi
  stop_one agent
  stop_one devrelay
}

fail() {
  echo "demo: $*" >&2
  exit 1
}

if [ "${1:-}" = stop ]; then
  stop_all
  exit 0
fi
background=false
if [ "${1:-}" = --background ]; then
  background=true
  shift
fi
[ $# -eq 0 ] || fail "unknown argument $1 — use: bash scripts/demo.sh [--background | stop]"

echo "== setup and build"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velto veltod standins
bash "$root/scripts/build-devrelay.sh" "$build/devrelay"
velto=$build/velto

stop_all
mkdir -p "$demo" "$HOME"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 7440 7443 7444 7445 7446; do
  ! listening "$port" || fail "port $port is in use; the relay needs 7440 to 7446 — stop what uses it and try again"
done
# Fake services stand in for the AI tools on their usual ports; a port already in use keeps what
# runs there (a real model server is shown just the same).
fakes=()
for service in ollama=11434 lmstudio=1234 comfyui=8188 jupyter=8888 open-webui=3000; do
  listening "${service#*=}" || fakes+=("$service")
done

echo "== dev relay"
fake_list=$(IFS=,; echo "${fakes[*]}")
"$build/devrelay" -state "$demo/relay" ${fake_list:+-fake "$fake_list"} >"$demo/devrelay.ready" 2>"$demo/devrelay.log" &
echo $! >"$demo/devrelay.pid"
for _ in $(seq 100); do grep -q '^devrelay ready' "$demo/devrelay.ready" && break; sleep 0.1; done
grep -q '^devrelay ready' "$demo/devrelay.ready" || { tail -n 20 "$demo/devrelay.log"; fail "the relay did not start"; }
cat "$demo/devrelay.ready"

echo "== velto login"
if [ ! -f "$HOME/.velto/config.json" ] || [ ! -f "$demo/relay/devices.json" ]; then
  "$velto" login --token dev-token --url "http://$control" --relay "$quic"
else
  echo "already enrolled: $HOME/.velto/config.json"
fi
device=$(sed -n 's/.*"deviceId": *"\([^"]*\)".*/\1/p' "$HOME/.velto/config.json")

log=$HOME/.velto/agent.log
if $background; then
  echo "== velto install --autostart-only (the logon task, with the Task Scheduler stand-ins)"
  use_standins
  mkdir -p "$VELTO_STANDIN_TASKS"
  "$velto" install --autostart-only
else
  echo "== velto up"
  "$velto" up --log-file "$log" </dev/null >/dev/null 2>&1 &
  echo $! >"$demo/agent.pid"
fi
curl -sS --fail "http://$admin/admin/connections?open=1&registered=1&role=agent&deviceId=$device&wait=30" |
  grep -q '"registered": *true' || { tail -n 20 "$log"; fail "the agent did not come online"; }
# The service report follows registration; give the scan its moment.
curl -sS --fail "http://$admin/admin/frames?type=service_report&direction=in&wait=10" >/dev/null
tail -n 6 "$log"
if $background; then
  echo "\$ velto service status"
  "$velto" service status
fi

echo "== a request through the relay to the local model server"
url=http://$gateway/d/$device/ollama/api/version
echo "\$ curl $url"
curl -sS "$url"
echo

cat <<EOF

The agent is online; both run in the background.
  Gateway page (connected devices and their services):  http://$gateway/
  Any local service:  http://$gateway/d/$device/<service>/<path>
  Agent log:          $log
  Relay log:          $demo/devrelay.log
Stop everything with:  bash scripts/demo.sh stop
EOF
if $background; then
  cat <<EOF
The agent runs as the logon task; ask it how it does with:
  PATH=$build/standins:\$PATH VELTO_STANDIN_TASKS=$demo/tasks HOME=$HOME $velto service status
EOF
fi

echo
echo "== what the agent does, as velto status tells it"
echo "\$ velto status"
"$velto" status || fail "velto status: the agent is not connected"
