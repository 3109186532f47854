#!/usr/bin/env bash
# Runs a test program with TMPDIR naming a fresh folder, once passing and once failing, as this
# user and (when root) as an ordinary one, who cannot remove what lies in a folder without
# write rights: the folder must be as empty afterwards as before, and the link's target untouched.
#   check_temp_folder.sh <test program>...
set -u
users=(self)
[ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1 && users+=(nobody)
failures=0
for program in "$@"; do
  for user in "${users[@]}"; do
    for mode in pass fail; do
      base=$(mktemp -d "${TMPDIR:-/tmp}/veltra-harness-check.XXXXXX")
      target=$(mktemp -d "${TMPDIR:-/tmp}/veltra-harness-target.XXXXXX")
      touch "$target/kept"
      chmod 777 "$base" "$target"
      as=()
      [ "$user" = nobody ] && as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
      want=0 fail=()
      [ "$mode" = fail ] && want=1 fail=(VELTRA_PROBE_FAIL=1)
      (cd "$target" && "${as[@]}" env TMPDIR="$base" "${fail[@]}" "$program" >"$base.out" 2>&1)
      status=$?
      left=$(ls -A "$base")
      name="$(basename "$program") as $user ($mode)"
      if [ "$status" -ne "$want" ] || [ -n "$left" ] || [ ! -e "$target/kept" ]; then
        echo "FAIL $name: exit $status, left: [${left//$'\n'/ }]"
        sed 's/^/  | /' "$base.out"
        failures=$((failures + 1))
      else
        echo "ok   $name"
      fi
      chmod -R u+rwx "$base" 2>/dev/null
      rm -rf "$base" "$base.out" "$target"
    done
  done
done
[ "$failures" -eq 0 ]
