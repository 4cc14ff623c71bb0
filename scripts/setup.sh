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
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine wine64
  dpkg-dev autoconf automake autopoint libtool m4 bison gperf texinfo
  iproute2 procps psmisc curl
  libdbus-1-dev dbus xvfb x11-apps python3
  clang-16 libclang-rt-16-dev
)

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
need_update=""

# The Windows dependencies are built from Debian's source packages (scripts/windows/build-deps.sh),
# so apt needs deb-src entries for the main archive's suites. Not for the security archive: the
# mirror this project is built against does not serve its source pool, and a newer source version
# listed there would make apt-get source fail.
sources=/etc/apt/sources.list.d/debian.sources
if [ -f "$sources" ] && ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "setup: adding deb-src entries for the Debian source packages"
  awk 'BEGIN { RS = ""; ORS = "\n\n" } $0 ~ /^Types: deb\n/ && $0 !~ /debian-security/ { sub(/^Types: deb\n/, "Types: deb-src\n"); print }' \
    "$sources" | $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})) || [ -n "$need_update" ]; then
  $sudo apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
