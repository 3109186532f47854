#!/usr/bin/env bash
# The test command: installs the dependencies, builds the Linux and the MinGW targets,
# prepares Wine and Xvfb, and runs every test through CTest.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

jobs=${VELTRA_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/veltra-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

cmake --preset linux >/dev/null
cmake --preset mingw >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --build --preset mingw -j "$jobs"

# Wine: a fresh prefix for this run, booted once, with one keeper process so that services
# and the wineserver stay up between test programs.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/veltra-wine.XXXXXX)
export WINEPREFIX
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
xvfb_pid=""
keeper_pid=""
cleanup() {
  [ -n "$keeper_pid" ] && kill "$keeper_pid" 2>/dev/null || true
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wineboot -i </dev/null >/dev/null 2>&1
# Let the first boot of the prefix end: its control manager does not start services in time.
timeout 120 wineserver -w || true
# Keep Wine's crash debugger from starting (or waiting) when a test program faults.
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f \
  </dev/null >/dev/null 2>&1 || true
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d "" /f \
  </dev/null >/dev/null 2>&1 || true
keeper="$root/build/mingw/tests/wine/veltra_wine_keeper.exe"
if [ -f "$keeper" ]; then
  setsid "$wine" "$keeper" </dev/null >/dev/null 2>&1 &
  keeper_pid=$!
fi

# A virtual display for the tests that show windows.
if command -v Xvfb >/dev/null 2>&1; then
  display=":$((90 + RANDOM % 400))"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY="$display" VELTRA_XVFB_DISPLAY="$display"
fi

set +e
ctest --preset linux -j "$jobs" "$@"
status=$?
set -e
exit $status
