#!/usr/bin/env bash
# Runs a MinGW test program under Wine with VELTRA_TEST_FULL_DIR naming an empty 64 KiB tmpfs of
# its own (as a Windows path), for the cases of a disk that fills up. Exit code 77 (a skip)
# where no file system can be mounted here.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/veltra-full.XXXXXX")
if ! mount -t tmpfs -o size=64k veltra-full "$dir" 2>/dev/null; then
  echo "wine-full-disk: cannot mount a small tmpfs here"
  rmdir "$dir"
  exit 77
fi
trap 'umount -l "$dir"; rmdir "$dir"' EXIT
export VELTRA_TEST_FULL_DIR="Z:${dir//\//\\}"
"$(dirname "$0")/wine-run.sh" "$@"
