#!/usr/bin/env bash
# install-deps.sh as root and as an ordinary user, with and without sudo on the PATH, against a
# package database (a stand-in dpkg-query) that lacks the packages named in MISSING. apt-get and
# sudo are stand-ins that record their calls; nothing is installed.
#   install_deps_test.sh <path of install-deps.sh>
set -uo pipefail
script=$1
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "needs root and setpriv to run the script as another user"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/veltra-install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# Two folders of programs: the same tools, one of them with sudo.
mkdir -p "$work/bin" "$work/bin-sudo" "$work/calls"
chmod 777 "$work/calls"
for tool in bash id grep; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
for package; do :; done
case " $MISSING " in *" $package "*) exit 1 ;; esac
printf 'install ok installed'
FAKE
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $* (uid $(id -u))" >>"$CALLS"
FAKE
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get"
cp -a "$work/bin/." "$work/bin-sudo/"
cat >"$work/bin-sudo/sudo" <<'FAKE'
#!/bin/sh
echo "sudo $1" >>"$CALLS"
exec "$@"
FAKE
chmod 755 "$work/bin-sudo/sudo"

failures=0
# case <name> <user> <bin folder> <missing packages> <exit status> <regex of the first line>
#      <the calls expected, one per line, or "">
case_() {
  local name=$1 user=$2 bin=$3 missing=$4 want_status=$5 want_first=$6 want_calls=$7
  local calls="$work/calls/$name" out="$work/calls/$name.out"
  : >"$calls"
  chmod 666 "$calls"
  local as=()
  [ "$user" = root ] || as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  "${as[@]}" /usr/bin/env -i PATH="$work/$bin" MISSING="$missing" CALLS="$calls" "$script" >"$out" 2>&1
  local status=$?
  local first
  first=$(head -n1 "$out")
  local got_calls
  got_calls=$(sed -E 's/ (-q|-y|--no-install-recommends)//g' "$calls")
  local bad=""
  [ "$status" -eq "$want_status" ] || bad+=" exit $status, not $want_status;"
  [[ "$first" =~ $want_first ]] || bad+=" first line does not match /$want_first/;"
  [ "$got_calls" = "$want_calls" ] || bad+=" calls were [$got_calls], not [$want_calls];"
  if [ -n "$bad" ]; then
    echo "FAIL $name:$bad"
    sed 's/^/  | /' "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name: $first"
  fi
}

case_ no_sudo_package_missing nobody bin "zbar-tools" 1 \
  '^install-deps: installing packages needs root: run this as root, or install sudo .*zbar-tools' ""
case_ no_sudo_nothing_missing nobody bin "" 0 '^install-deps: all [0-9]+ packages present$' ""
case_ sudo_package_missing nobody bin-sudo "zbar-tools xclip" 0 '^install-deps: installing zbar-tools xclip$' \
  "sudo apt-get
apt-get update (uid 65534)
sudo apt-get
apt-get install zbar-tools xclip (uid 65534)"
case_ root_package_missing root bin "zbar-tools" 0 '^install-deps: installing zbar-tools$' \
  "apt-get update (uid 0)
apt-get install zbar-tools (uid 0)"

[ "$failures" -eq 0 ]
