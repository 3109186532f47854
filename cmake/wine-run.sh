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
# The program's output goes through a file: Windows children inherit the handles, and one that
# outlives the program must not keep CTest's pipe open after the program has ended.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
timeout --kill-after=5 "$limit" "$wine" "$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
rm -f "$out"
exit $status
