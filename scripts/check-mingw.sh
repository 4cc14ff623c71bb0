#!/usr/bin/env bash
# Compiles the Windows implementation of the platform layer, the portable code it pulls in and the
# portable components built on it with the mingw-w64 cross compiler, so the Windows code stays real
# code. Objects only: the full Windows programs are linked by the Windows build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-mingw-check}
cxx=x86_64-w64-mingw32-g++-posix
mkdir -p "$out/include/buildinfo"

# Header-only libraries from the Debian packages, without the rest of the host's /usr/include.
for lib in fmt nlohmann CLI; do
  [ -e "$out/include/$lib" ] || ln -s "/usr/include/$lib" "$out/include/$lib"
done
sed -e 's/@PROJECT_VERSION@/0.0.0-check/' -e 's/@[A-Z_]*@/check/' \
  "$root/src/buildinfo/settings.h.in" > "$out/include/buildinfo/settings.h"

mapfile -t sources < <(cd "$root" && ls src/platform/windows/*.cpp src/platform/*.cpp src/base/*.cpp \
  src/relay/*.cpp src/status/*.cpp src/singleton/*.cpp src/config/*.cpp src/cli/*.cpp src/cmd/*.cpp \
  src/sshclient/{forward,ssh_program,tunnel}.cpp 2>/dev/null)
status=0
for src in "${sources[@]}"; do
  obj="$out/obj/${src//\//_}.o"
  mkdir -p "$out/obj"
  if ! "$cxx" -std=c++23 -Wall -Wextra -Werror -DFMT_HEADER_ONLY -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 \
      -I"$root/src" -isystem "$out/include" -c "$root/$src" -o "$obj"; then
    echo "mingw check: $src does not compile for Windows" >&2
    status=1
  fi
done
[ $status = 0 ] && echo "mingw check: ${#sources[@]} files compile for Windows"
exit $status
