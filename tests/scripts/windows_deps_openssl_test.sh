#!/usr/bin/env bash
# build-windows-deps.sh on a complete folder of its recipe (the quick path, which builds nothing)
# in a cache of the test's own: the command's output names the OpenSSL of the Windows build and
# warns when it is older than the Linux build's (this machine's libssl-dev).
#   windows_deps_openssl_test.sh <path of build-windows-deps.sh>
set -uo pipefail
script=$1
linux=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null) || {
  echo "libssl-dev is not installed: no version of the Linux build's OpenSSL to compare with"
  exit 77
}
linux_upstream=${linux#*:}
linux_upstream=${linux_upstream%-*}

work=$(mktemp -d "${TMPDIR:-/tmp}/veltra-windows-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VELTRA_WINDOWS_DEPS_CACHE="$work/cache"
prefix=$("$script" --print-prefix 2>/dev/null)
case "$prefix" in "$work/cache/"*) ;; *) echo "FAIL: the prefix $prefix is not in the test's cache"; exit 1 ;; esac

failures=0
# case <name> <upstream version in the header> <Debian version in the manifest, or ""> <warned: yes|no>
case_() {
  local name=$1 upstream=$2 debian=$3 warned=$4
  rm -rf "$prefix"
  mkdir -p "$prefix/include/openssl"
  printf '# define OPENSSL_VERSION_STR "%s"\n' "$upstream" >"$prefix/include/openssl/opensslv.h"
  {
    echo "recipe x"
    echo "openssl ${debian:+openssl ($debian) bookworm-security; urgency=medium}"
  } >"$prefix/manifest.txt"
  touch "$prefix/.complete"
  local out status
  out=$("$script" 2>&1)
  status=$?
  local bad=""
  [ "$status" -eq 0 ] || bad+=" exit $status;"
  grep -qxF "build-windows-deps: the Windows build's libcrypto is OpenSSL $upstream${debian:+ (Debian $debian)}" <<<"$out" ||
    bad+=" no line naming the version;"
  if grep -q "warning: that is older than the Linux build's OpenSSL $linux (libssl-dev)" <<<"$out"; then
    [ "$warned" = yes ] || bad+=" warned, but it is not older;"
  else
    [ "$warned" = no ] || bad+=" no warning, but it is older;"
  fi
  [ "$(tail -n1 <<<"$out")" = "$prefix" ] || bad+=" the last line is not the folder;"
  if [ -n "$bad" ]; then
    echo "FAIL $name (Linux: $linux):$bad"
    sed 's/^/  | /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ older_debian_build 3.0.2 "3.0.2-0+deb12u1" yes
case_ the_same_version "$linux_upstream" "$linux" no
case_ same_upstream_older_debian_update "$linux_upstream" "$linux_upstream-0~deb12u0" yes
case_ newer_debian_build 99.0.0 "99.0.0-1" no
case_ older_upstream_archive_only 3.0.2 "" yes
case_ newer_upstream_archive_only 99.0.0 "" no

# The key of the recipe: a copy of the script with a line added; only a command changes the key.
# key_case <name> <line added after the shebang> <same key: yes|no>
key_case() {
  local name=$1 line=$2 same=$3
  local copy="$work/copy-$name"
  mkdir -p "$copy/scripts"
  { head -n1 "$script"; echo "$line"; tail -n +2 "$script"; } >"$copy/scripts/build-windows-deps.sh"
  chmod +x "$copy/scripts/build-windows-deps.sh"
  local key
  key=$("$copy/scripts/build-windows-deps.sh" --print-prefix 2>/dev/null)
  if { [ "$key" = "$prefix" ] && [ "$same" = yes ]; } || { [ "$key" != "$prefix" ] && [ "$same" = no ]; }; then
    echo "ok   key: $name"
  else
    echo "FAIL key: $name: $key against $prefix"
    failures=$((failures + 1))
  fi
}
key_case a_comment "# a reworded comment" yes
key_case a_line_not_in_the_key ': "what was built"  # not in the key' yes
key_case a_command ': "a step more"' no

[ "$failures" -eq 0 ]
