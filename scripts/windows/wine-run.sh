#!/usr/bin/env bash
# The cross build's CMAKE_CROSSCOMPILING_EMULATOR: runs a Windows program under wine with its exit
# status, its standard output with Unix line ends (CTest's GoogleTest discovery reads test names
# line by line, and the C runtime's text mode writes "\r\n").
set -o pipefail
export WINEDEBUG=${WINEDEBUG:--all}
wine "$@" | tr -d '\r'
