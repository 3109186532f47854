#!/usr/bin/env bash
# The test command: installs the dependencies, builds the Linux and the MinGW targets,
# prepares Wine and Xvfb, and runs every test through CTest.
# `scripts/test.sh --asan [ctest args]` builds the linux-asan preset instead (AddressSanitizer,
# LeakSanitizer and UBSan) and runs the Linux tests there; the Wine tests are not run.
set -euo pipefail
# No session bus for the tests: on an X display without one, libdbus would fork a launcher
# from inside many-threaded test programs (it hung under the sanitizers).
export DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=/nonexistent/veltra-tests-have-no-session-bus}"
# Say which step failed: much of what follows runs with its output hidden.
trap 'echo "test.sh: the command on line $LINENO failed with exit $?" >&2' ERR

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

asan=0
if [ "${1:-}" = "--asan" ]; then
  asan=1
  shift
fi

echo "== installing dependencies"
"$root/scripts/install-deps.sh"

jobs=${VELTRA_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/veltra-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths below the clone are hashed relative to it, so clones and worktrees share one cache; the
# Debug builds' working directory is left out of the hash for the same reason (the objects' debug
# information then names the folder of the clone that compiled them first).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if [ "$asan" -eq 1 ]; then
  echo "== building the sanitizer preset"
  cmake --preset linux-asan >/dev/null
  cmake --build --preset linux-asan -j "$jobs"
  # Halt at the first report; leaks inside outside libraries are suppressed (see the file).
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/sanitizer/lsan.supp:print_suppressions=0}"
  if command -v Xvfb >/dev/null 2>&1; then
    for _ in 1 2 3 4 5 6 7 8; do
      n=$((90 + RANDOM % 400))
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
    done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
    export DISPLAY=":$n" VELTRA_XVFB_DISPLAY=":$n"
  fi
  echo "== running the tests under the sanitizers"
  status=0
  ctest --preset linux-asan -j "$jobs" "$@" || status=$?
  echo "== ctest exited $status"
  exit $status
fi

echo "== the Windows build's dependencies"
# Built once per machine into a cache folder outside the clone (long on a fresh machine); the
# script does nothing when that folder is complete.
"$root/scripts/build-windows-deps.sh"
windows_deps=$("$root/scripts/build-windows-deps.sh" --print-prefix)

echo "== building"
cmake --preset linux >/dev/null
cmake --preset mingw -DVELTRA_WITH_QT=ON "-DVELTRA_WINDOWS_DEPS=$windows_deps" >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --build --preset mingw -j "$jobs"

# A virtual display for the tests that show windows, on a display number no other server holds,
# with a window manager and a tray host as a user's desktop has. It comes before Wine, so that the
# prefix's desktop (and its tray) lives on it.
echo "== preparing the display"
WINEPREFIX=""
keeper_pid=""
xvfb_pid=""
desktop_pids=()
# Ends the prefix's Wine server and removes the prefix with the server's folder: Debian's Wine
# keeps its socket in a folder of its own under the temporary folder, named in the prefix's
# "wineserver" file, which outlives the server.
end_wine() {
  local prefix=$1 server=""
  [ -f "$prefix/wineserver" ] && [ ! -L "$prefix/wineserver" ] && server=$(head -c 64 "$prefix/wineserver")
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  if [[ "$server" =~ ^wine-[A-Za-z0-9]{6}$ ]]; then
    local folder="${TMPDIR:-/tmp}/$server"
    [ -d "$folder" ] && [ ! -L "$folder" ] && [ -O "$folder" ] && rm -rf "$folder"
  fi
  rm -rf "$prefix"
}
cleanup() {
  [ -n "$keeper_pid" ] && kill "$keeper_pid" 2>/dev/null || true
  if [ -n "$WINEPREFIX" ]; then
    end_wine "$WINEPREFIX"
  fi
  for pid in "${desktop_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if command -v Xvfb >/dev/null 2>&1; then
  for _ in 1 2 3 4 5 6 7 8; do
    n=$((90 + RANDOM % 400))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  display=":$n"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY="$display" VELTRA_XVFB_DISPLAY="$display"
  if command -v openbox >/dev/null 2>&1; then
    openbox --sm-disable </dev/null >/dev/null 2>&1 &
    desktop_pids+=($!)
    for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
  fi
  if command -v trayer >/dev/null 2>&1; then
    trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
      </dev/null >/dev/null 2>&1 &
    desktop_pids+=($!)
    for _ in $(seq 1 100); do xdotool search --classname trayer >/dev/null 2>&1 && break; sleep 0.1; done
  fi
fi

# Wine: a fresh prefix for this run, booted once, with one keeper process so that services
# and the wineserver stay up between test programs.
echo "== preparing Wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)

# A new folder can get the inode of one removed a moment ago, and Wine keys its server by
# the prefix's inode: end any server left for it before booting. A failed boot is tried again
# in a new folder; after the last try the prefix is used as it is (Wine completes a prefix on
# first use) and the Wine tests say whether it works.
for attempt in 1 2 3; do
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/veltra-wine.XXXXXX")
  export WINEPREFIX
  wineserver -k >/dev/null 2>&1 || true
  boot_status=0
  wineboot -i </dev/null >"$WINEPREFIX.boot.log" 2>&1 || boot_status=$?
  if [ "$boot_status" -ne 0 ]; then
    echo "wineboot failed (exit $boot_status, attempt $attempt):"
    tail -n 20 "$WINEPREFIX.boot.log" || true
  fi
  rm -f "$WINEPREFIX.boot.log"
  if [ "$boot_status" -eq 0 ] || [ "$attempt" -eq 3 ]; then
    break
  fi
  end_wine "$WINEPREFIX"
done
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

echo "== running the tests"
status=0
ctest --preset linux -j "$jobs" "$@" || status=$?
echo "== ctest exited $status"
exit $status
