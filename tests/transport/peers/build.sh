#!/usr/bin/env bash
# Builds transportpeer with Debian's Go packages in GOPATH mode, against the same fixed copy of
# yamux as devrelay (see scripts/devrelay-env.sh).
# Usage: tests/transport/peers/build.sh <output-binary> <scratch-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
out=$1
mkdir -p "$2"
build_dir=$(cd "$2" && pwd)
source "$repo/scripts/devrelay-env.sh"
devrelay_prepare_gopath
# The folder also holds the C++ side of the tests, which the Go tool refuses to see next to Go
# files: build from a copy of the Go files alone.
src=$build_dir/transportpeer-src
rm -rf "$src"
mkdir -p "$src"
cp "$here"/*.go "$src"/
cd "$src"
go vet .
go build -o "$out" .
