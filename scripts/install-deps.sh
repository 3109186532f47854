#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Does nothing when all are present.
# Packages are installed as root: run it as root, or as a user who may use sudo; any other user
# is told so on the first line, before anything is tried.
# `install-deps.sh --fuzz` adds clang with its libFuzzer and sanitizer runtimes and the
# symbolizer, which only the fuzz preset needs (CI runs without it).
set -euo pipefail

fuzz=0
if [ "${1:-}" = "--fuzz" ]; then
  fuzz=1
fi

packages=(
  build-essential cmake ninja-build ccache pkg-config git curl openssl libssl-dev
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-svg-dev qt6-httpserver-dev
  qt6-translations-l10n qcoro-qt6-dev libgl-dev qt6-webengine-dev libxcb1-dev
  nlohmann-json3-dev libqrencode-dev
  clang-format  # the formatting check of the test command (Debian 12: version 14)
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64 xvfb xauth x11-utils
  openbox trayer xdotool  # tests of real windows: a window manager, a tray host, real input events
  # The desktop's proxy settings as the Linux client changes them: gsettings with its schema, kept by
  # dconf over a session bus that the tests start for themselves.
  libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend dconf-service dbus-daemon
  iso-codes iso-flags-svg zbar-tools xclip
  iputils-ping  # the ICMP latency probe; a minimal Debian system has no ping
  libcap2-bin  # setcap: ping gets its raw-socket capability; the process tests give one to a child
  fonts-dejavu-core fonts-noto-core fonts-wqy-microhei fonts-wine
)
if [ "$fuzz" -eq 1 ]; then
  packages+=(clang libclang-rt-14-dev llvm-14)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: installing packages needs root: run this as root, or install sudo for this user" \
      "(${#missing[@]} missing: ${missing[*]})" >&2
    exit 1
  fi
  sudo=sudo
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
