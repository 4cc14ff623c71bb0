#!/usr/bin/env bash
# Builds the reference agent with Debian's Go packages in GOPATH mode, against the same fixed copy
# of yamux and the same WebSocket byte stream as devrelay (see scripts/devrelay-env.sh).
# Usage: bench/e2e/goagent/build.sh <output-binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
out=$1
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
build_dir=$(dirname "$out")
source "$repo/scripts/devrelay-env.sh"
devrelay_prepare_gopath
cd "$here"
go vet .
go build -o "$out" .
