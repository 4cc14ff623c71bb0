#!/usr/bin/env bash
# The cross build's CMAKE_CROSSCOMPILING_EMULATOR: runs a Windows program under wine with its exit
# status, its standard output with Unix line ends (CTest's GoogleTest discovery reads test names
# line by line, and the C runtime's text mode writes "\r\n").
#
# Its standard error goes through a file, shown once it has ended. Every process wine starts keeps
# the starting program's Unix standard error, and some outlive it: the first window of the session
# starts the desktop process, which lives as long as the wine server. CTest waits for the end of the
# test's output, so with the desktop holding it a passed test ran on until its time limit.
set -o pipefail
export WINEDEBUG=${WINEDEBUG:--all}
errors=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$errors"' EXIT
wine "$@" 2>"$errors" | tr -d '\r'
status=$?
tr -d '\r' <"$errors" >&2
exit "$status"
