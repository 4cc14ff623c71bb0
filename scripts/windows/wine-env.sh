# Sourced by the Windows test scripts: wine as they use it. Quiet (WINEDEBUG=-all), in a prefix of
# the caller's own, without the .NET and HTML engines wine would offer to install, and without a
# display (console programs need none).

# wine_prefix_init <dir>: exports WINEPREFIX=<dir> and creates the prefix once.
wine_prefix_init() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  command -v wine >/dev/null || { echo "wine is missing; run scripts/setup.sh" >&2; return 1; }
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver --wait
  fi
}

# The Unix path of the prefix's user profile folder (wine's USERPROFILE).
wine_user_dir() {
  local profile
  profile=$(wine cmd /c echo %USERPROFILE% | tr -d '\r\n')
  winepath --unix "$profile" | tr -d '\r\n'
}
