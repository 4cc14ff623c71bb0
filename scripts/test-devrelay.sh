#!/usr/bin/env bash
# Runs devrelay's own Go tests. Extra arguments go to `go test` (e.g. -run TestGateway -v).
# The scratch GOPATH lives in $DEVRELAY_BUILD_DIR (default: build-devrelay).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${DEVRELAY_BUILD_DIR:-$repo/build-devrelay}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
source "$repo/scripts/devrelay-env.sh"
devrelay_prepare_gopath
cd "$repo/devrelay"
go vet . ./wsstream
go test -count=1 "$@" . ./wsstream
