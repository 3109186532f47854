#!/usr/bin/env bash
# The local run: installs what is missing, builds, starts the local backend and runs the client
# through the Linux runner against it, with the stand-in core. With a display the window opens;
# without one (no DISPLAY) the client runs under Xvfb, a screenshot of the main page is saved and
# its path printed, and everything ends. Ctrl-C or the window's exit ends everything this script
# started; the client leaves through its orderly exit, which puts the system proxy back as it was.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/linux"
run="$build/run"
jobs=${VELTRA_JOBS:-$(nproc)}  # all cores, as the test command

"$root/scripts/install-deps.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/veltra-ccache}
cd "$root"
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$jobs" --target veltra veltra_local_backend standin_core veltra_window_shot

# The runner's layout in a folder of the run's own: the program with its data folder (the
# application library and its assets, as built), and beside the program what the application
# looks for there: the core library and veltra_settings.json. Each run starts with a fresh saved
# state and log, as the local backend starts with fresh accounts.
rm -rf "$run"
mkdir -p "$run/prefs" "$run/tls"
cp -f "$build/runner/veltra" "$run/veltra"
ln -s "$build/runner/data" "$run/data"
cp -f "$build/tools/standin-core/libclash_ffi.so" "$run/libclash_ffi.so"

backend_pid="" app_pid="" xvfb_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -TERM "$app_pid" 2>/dev/null || true  # the client's orderly exit
    for _ in $(seq 1 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$app_pid" 2>/dev/null; then
      echo "run: the client did not end within 15 s; killing it" >&2
      kill -KILL "$app_pid" 2>/dev/null || true
    fi
  fi
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The backend prints "ca <file>" and one "origin <url>" line per origin.
# No update on offer: its download address does not exist in a local run.
"$build/tools/local-backend/veltra_local_backend" --http-port 0 --https-port 0 --tls-dir "$run/tls" \
  --latest-app-build 0 >"$run/backend.out" 2>"$run/backend.err" &
backend_pid=$!
for _ in $(seq 1 100); do
  grep -q '^origin https://' "$run/backend.out" 2>/dev/null && break
  kill -0 "$backend_pid" 2>/dev/null || { cat "$run/backend.err" >&2; echo "run: the local backend did not start" >&2; exit 1; }
  sleep 0.1
done
https_origin=$(sed -n 's/^origin \(https:.*\)$/\1/p' "$run/backend.out" | head -n1)
http_origin=$(sed -n 's/^origin \(http:.*\)$/\1/p' "$run/backend.out" | head -n1)
ca=$(sed -n 's/^ca \(.*\)$/\1/p' "$run/backend.out" | head -n1)
[ -n "$https_origin" ] && [ -n "$http_origin" ] && [ -n "$ca" ] || { echo "run: no backend origin" >&2; exit 1; }

cat >"$run/veltra_settings.json" <<JSON
{
  "backend": { "candidates": ["$https_origin"] },
  "geoIp": { "detail": "$https_origin", "geo": "$https_origin", "query": "$http_origin" }
}
JSON
echo "run: local backend at $https_origin and $http_origin; client $run/veltra (log: $run/log/app.log)"

# The linux build trusts this CA file for the local backend's HTTPS origins.
export VELTRA_EXTRA_CA_FILE="$ca"
export VELTRA_PREFS_DIR="$run/prefs"
if [ -n "${DISPLAY:-}" ]; then
  (cd "$run" && exec "$run/veltra") &
  app_pid=$!
  wait "$app_pid" && status=0 || status=$?
  app_pid=""
  exit "$status"
fi

# No display: a virtual one, a screenshot once the main page shows and has settled, then the end.
number=$((90 + RANDOM % 400))
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
display=":$number"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$number" ] || { echo "run: Xvfb did not start on $display" >&2; exit 1; }
shot="$run/screenshot.png"
(cd "$run" && DISPLAY="$display" QT_QPA_PLATFORM=xcb exec "$run/veltra") >"$run/client.out" 2>&1 &
app_pid=$!
if DISPLAY="$display" "$build/tools/window-shot/veltra_window_shot" --pid "$app_pid" --out "$shot" \
     --timeout-ms 90000 --settle-ms 2000 --close-dialogs >/dev/null; then
  echo "screenshot: $shot"
else
  tail -n 20 "$run/client.out" >&2 || true
  echo "run: no screenshot of the main page" >&2
  exit 1
fi
