#!/usr/bin/env bash
# Says which OpenSSL the Windows build's libcrypto in <prefix> is, and warns when it is older than
# the one the Linux build links (the machine's libssl-dev): the mirror may not serve the source of
# the newest openssl (a security update), and the Windows build then has an older one.
#   windows-deps-openssl.sh <prefix of build-windows-deps.sh>
set -euo pipefail
prefix=$1

upstream=$(sed -n 's/^#[[:space:]]*define OPENSSL_VERSION_STR "\([^"]*\)".*/\1/p' \
  "$prefix/include/openssl/opensslv.h" 2>/dev/null | head -n1 || true)
# The Debian version of the source it was built from, as the manifest names it.
debian=$(sed -n 's/^openssl [^ ]* (\([^)]*\)).*/\1/p' "$prefix/manifest.txt" 2>/dev/null | head -n1 || true)
if [ -z "$upstream" ]; then
  echo "build-windows-deps: the version of the Windows build's OpenSSL cannot be told" \
    "($prefix/include/openssl/opensslv.h)" >&2
  exit 0
fi
echo "build-windows-deps: the Windows build's libcrypto is OpenSSL $upstream${debian:+ (Debian $debian)}"

linux=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
[ -n "$linux" ] || exit 0
if [ -n "$debian" ]; then
  built=$debian against=$linux
else
  # Only the upstream version is known: compared with the upstream part of Debian's.
  against=${linux#*:}
  built=$upstream against=${against%-*}
fi
if dpkg --compare-versions "$built" lt "$against"; then
  echo "build-windows-deps: warning: that is older than the Linux build's OpenSSL $linux (libssl-dev):" \
    "the Windows build lacks the newer one's fixes" >&2
fi
