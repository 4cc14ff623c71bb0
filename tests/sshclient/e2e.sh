#!/usr/bin/env bash
# velto ssh end to end on one machine: devrelay (relay and control plane), an enrolled agent
# (velto up) whose SSH forwarding reaches a real unprivileged sshd, and velto ssh through the relay
# over QUIC, then over WSS with QUIC blocked; the relay's refusals, a device that is offline, and
# the device's pinned host key (kept on the second run, a changed key refused).
#
# Usage: e2e.sh <velto binary>   (devrelay: $VELTO_DEVRELAY, else built next to the velto binary)
set -euo pipefail

velto=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
devrelay=${VELTO_DEVRELAY:-}
if [ -z "$devrelay" ]; then
  devrelay=$(dirname "$velto")/devrelay
  bash "$root/scripts/build-devrelay.sh" "$devrelay" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ $status != 0 ]; then
    for log in "$work"/*.log; do echo "--- $log"; tail -n 30 "$log"; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# Everything velto keeps goes below this home directory.
export HOME=$work/home
mkdir -p "$HOME"
unset VELTO_AUTH_TOKEN VELTO_SSH_IDENTITY VELTO_RELAY_WSS_URL VELTO_CONTROL_URL VELTO_RELAY_URL VELTO_ORG_ID

# ---- devrelay
proxied_name=relay.proxied.test  # only the proxy resolves it
"$devrelay" -state "$work/relay" -control 0 -quic 0 -wss 0 -gateway 0 -admin 0 -proxy 0 -proxy-hosts "$proxied_name" \
  >"$work/ready" 2>"$work/devrelay.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^devrelay ready' "$work/ready" && break; sleep 0.1; done
ready=$(cat "$work/ready")
[[ $ready == "devrelay ready "* ]] || fail "devrelay did not start"
addr() { sed -E "s/.* $1=([^ ]+).*/\1/" <<<"$ready"; }
control=$(addr control) quic=$(addr quic) wss=$(addr wss) admin=$(addr admin) proxy=$(addr proxy)
admin() {  # <method> <path> [json body]: the answer without white space
  local args=(-sS --fail -X "$1" "http://$admin$2")
  if [ $# -gt 2 ]; then args+=(-d "$3"); fi
  curl "${args[@]}" | tr -d ' \n'
}
# admin_has <path> <text>: whether the admin API's answer to GET path contains text.
admin_has() {
  local answer
  answer=$(admin GET "$1")
  [[ $answer == *"$2"* ]]
}
export VELTO_RELAY_WSS_URL="wss://$wss/ws/agent"

# ---- sshd, as the current user, on a free loopback port
mkdir -p "$work/sshd" "$work/client"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/other_host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client/id_ed25519"
cp "$work/client/id_ed25519.pub" "$work/sshd/authorized_keys"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
ssh_port=$(shuf -i 20000-59999 -n 1)
while listening "$ssh_port"; do ssh_port=$(shuf -i 20000-59999 -n 1); done
if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; fi  # sshd run by root insists on its privilege-separation dir
start_sshd() {
  cat >"$work/sshd/config" <<EOF
ListenAddress 127.0.0.1:$ssh_port
HostKey $1
PidFile $work/sshd/pid
AuthorizedKeysFile $work/sshd/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
  /usr/sbin/sshd -D -e -f "$work/sshd/config" 2>>"$work/sshd.log" &
  sshd_pid=$!
  pids+=($sshd_pid)
  for _ in $(seq 50); do listening "$ssh_port" && return; sleep 0.1; done
  fail "sshd did not start"
}
start_sshd "$work/sshd/host_key"

# ---- enrollment and the agent
"$velto" login --url "http://$control" --relay "$quic" --token dev-token --name e2e-box >"$work/login.log" 2>&1 ||
  fail "velto login"
start_agent() {
  # A session of its own: the one-agent-per-session lock then only sees this agent.
  VELTO_SSH_ADDR=127.0.0.1:$ssh_port setsid "$velto" up >>"$work/agent.log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  admin_has "/admin/connections?open=1&registered=1&role=agent&transport=$1&wait=30" '"registered":true' ||
    fail "the agent did not register over $1"
}
start_agent quic
device_id=$(admin GET "/admin/connections?open=1&registered=1&role=agent" | sed -E 's/.*"deviceId":"([^"]+)".*/\1/')

# ---- velto ssh
export VELTO_SSH_IDENTITY=$work/client/id_ed25519
known_hosts=$HOME/.velto/known_hosts

# run_ssh <name> <args...>: runs velto ssh, keeps stdout, stderr and the exit status in $work/<name>.*
run_ssh() {
  local name=$1
  shift
  set +e
  "$velto" ssh "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
  echo $? >"$work/$name.status"
  set -e
}
expect_status() { [ "$(cat "$work/$1.status")" = "$2" ] || fail "$1: exit status $(cat "$work/$1.status"), want $2"; }
expect_out() { grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line '$2' on standard output: $(cat "$work/$1.out")"; }
expect_err() { grep -qF -- "$2" "$work/$1.err" || fail "$1: '$2' not on standard error: $(cat "$work/$1.err")"; }
expect_metrics() {
  grep -xE "ttfs_tunnel_ms=[0-9]+ ttfs_ms=[0-9]+ device=$2 transport=$3" "$work/$1.err" ||
    fail "$1: no metrics line for $2 over $3"
}
expect_no_metrics() { ! grep -q '^ttfs_tunnel_ms=' "$work/$1.err" || fail "$1: unexpected metrics line"; }

step "over QUIC"
run_ssh quic e2e-box -- echo ok
expect_status quic 0
expect_err quic "Connecting to e2e-box (${device_id:0:8}) via $quic ..."
expect_out quic ok
expect_metrics quic e2e-box quic
# Pinned under the device id, whatever the port of the moment (hashed or not, as ssh_config says).
pinned_key() { ssh-keygen -F "$device_id" -f "$known_hosts" | grep -v '^#' || true; }
pinned=$(pinned_key)
[[ $pinned == *ssh-ed25519* ]] || fail "host key not pinned under the device id"
known_hosts_before=$(cat "$known_hosts")

step "standard output carries the remote program's bytes alone"
head -c 65536 /dev/urandom >"$work/payload"
printf 'Connecting to\n\0\r\n' >>"$work/payload"
run_ssh cat e2e-box -- cat "$work/payload"
expect_status cat 0
cmp -s "$work/payload" "$work/cat.out" || fail "cat: standard output differs from the file ($(wc -c <"$work/cat.out") bytes)"
expect_err cat "Connecting to e2e-box (${device_id:0:8}) via $quic ..."

step "the pinned host key is reused"
run_ssh again e2e-box -- echo ok again
expect_status again 0
expect_out again "ok again"
[ "$(cat "$known_hosts")" = "$known_hosts_before" ] || fail "known_hosts changed on the second run"

step "a failing remote command: its metrics, status 1"
run_ssh failing e2e-box -- exit 3
expect_status failing 1
expect_metrics failing e2e-box quic
expect_err failing "exit status 3"

step "over WSS with QUIC blocked"
admin POST /admin/quic '{"blocked":true,"kick":true}' >/dev/null
admin_has "/admin/connections?open=1&registered=1&role=agent&transport=wss&wait=40" '"registered":true' ||
  fail "the agent did not come back over WSS"
run_ssh wss e2e-box -- echo ok
expect_status wss 0
expect_out wss ok
expect_metrics wss e2e-box wss
admin_has "/admin/connections?role=ssh&transport=wss" '"role":"ssh"' || fail "no ssh connection over WSS"

step "over WSS through an HTTP proxy, the relay's name known to the proxy alone"
VELTO_RELAY_WSS_URL="wss://$proxied_name:${wss##*:}/ws/agent" run_ssh proxied e2e-box --proxy "http://$proxy" -- echo ok
expect_status proxied 0
expect_out proxied ok
expect_metrics proxied e2e-box wss
grep -qF "proxy: CONNECT $proxied_name:${wss##*:}" "$work/devrelay.log" || fail "proxied: the proxy carried no tunnel"
admin POST /admin/quic '{"blocked":false}' >/dev/null

step "a device list that needs a token"
admin POST /admin/answers '{"deviceList":{"requireAuth":true}}' >/dev/null
run_ssh unlisted e2e-box -- echo ok
expect_status unlisted 0
expect_err unlisted "Connecting to e2e-box (e2e-box) via $quic ..."  # the name goes to the relay as it is
expect_out unlisted ok
VELTO_AUTH_TOKEN=dev-token run_ssh listed e2e-box -- echo ok
expect_status listed 0
expect_err listed "Connecting to e2e-box (${device_id:0:8}) via $quic ..."
admin POST /admin/answers '{"deviceList":{"requireAuth":false}}' >/dev/null

step "the relay refuses"
refusal() {  # <relay text> <expected message line>
  admin POST /admin/answers "$(printf '{"sshDialError":"%s"}' "$1")" >/dev/null
  run_ssh refused e2e-box -- echo ok
  expect_status refused 1
  expect_err refused "$2"
  expect_no_metrics refused
}
refusal "device e2e-box is not online" 'device "e2e-box" is not online'
refusal "access denied: device e2e-box is not in the same org" \
  "SSH access denied: access denied: device e2e-box is not in the same org"
refusal "device not approved" "SSH access denied: device not approved"
refusal "relay overloaded" "tunnel error: relay overloaded"
admin POST /admin/answers '{"sshDialError":""}' >/dev/null
run_ssh unknown no-such-box -- echo ok
expect_status unknown 1
expect_err unknown "Connecting to no-such-box (no-such-) via $quic ..."
expect_err unknown 'device "no-such-box" not found — verify the device slug with: velto devices'

step "a changed host key is refused"
kill "$sshd_pid"
wait "$sshd_pid" 2>/dev/null || true
start_sshd "$work/sshd/other_host_key"
run_ssh changed e2e-box -- echo ok
expect_status changed 1
expect_err changed "Host key verification failed."
expect_err changed "exit status 255"
expect_metrics changed e2e-box quic
! grep -qx ok "$work/changed.out" || fail "the command ran despite a changed host key"
[ "$(pinned_key)" = "$pinned" ] || fail "the pinned key was replaced"

step "no SSH server on the device"
kill "$sshd_pid"
wait "$sshd_pid" 2>/dev/null || true
run_ssh nosshd e2e-box -- echo ok
expect_status nosshd 1
expect_err nosshd "the device accepted the connection, but nothing answered on its SSH port — is an SSH server running on e2e-box?"
[ ! -s "$work/nosshd.out" ] || fail "nosshd: printed $(cat "$work/nosshd.out")"

step "the device is offline"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
offline=
for _ in $(seq 400); do
  [[ $(curl -sS "http://$control/v1/devices?orgId=org-dev" | tr -d ' \n') == *'"status":"offline"'* ]] && offline=1 && break
  sleep 0.1
done
[ -n "$offline" ] || fail "the control plane still lists the device as online"
ssh_connections() { admin GET "/admin/connections?role=ssh" | { grep -o '"role":"ssh"' || true; } | wc -l; }
ssh_conns=$(ssh_connections)
run_ssh offline e2e-box -- echo ok
expect_status offline 1
expect_err offline 'device "e2e-box" is offline — run: velto up on that machine'
[ ! -s "$work/offline.out" ] || fail "offline: printed $(cat "$work/offline.out")"
[ "$(ssh_connections)" = "$ssh_conns" ] ||
  fail "offline: a relay connection was made"

echo "velto ssh end to end: all passed"
