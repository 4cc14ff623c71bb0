#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the dev relay need.
# Idempotent: asks apt only for what is missing, and updates the package lists once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libcurl4-gnutls-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libarchive-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev zlib1g-dev
  golang-go golang-github-lucas-clemente-quic-go-dev golang-github-hashicorp-yamux-dev
  golang-github-gorilla-websocket-dev
  openssh-server openssh-client
  g++-mingw-w64-x86-64
  iproute2 procps psmisc curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
