#!/usr/bin/env bash
# Runs one MinGW-built program under Wine for CTest. The test command prepares the prefix
# (WINEPREFIX, wineboot, a keeper process); this only runs the program with a time-out.
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run: WINEPREFIX is not set; run the tests through scripts/test.sh" >&2
  exit 1
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
limit="${VELTRA_WINE_TIMEOUT:-120}"
exec timeout --kill-after=5 "$limit" "$wine" "$@" </dev/null
