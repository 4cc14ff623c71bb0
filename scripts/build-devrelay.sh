#!/usr/bin/env bash
# Builds the development relay (devrelay) from Debian's Go packages.
# Usage: scripts/build-devrelay.sh [output-binary]   (default: build/devrelay)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/build/devrelay}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
build_dir=$(dirname "$out")
source "$repo/scripts/devrelay-env.sh"
devrelay_prepare_gopath
cd "$repo/devrelay"
go build -o "$out" .
echo "devrelay: built $out"
