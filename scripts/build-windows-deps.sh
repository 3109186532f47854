#!/usr/bin/env bash
# Builds, for MinGW-w64 (x86_64, the -posix compilers), everything the Windows application
# library links: Qt (Core, Gui, Widgets, Network with Schannel, Svg, WebSockets, Test; the
# windows and offscreen platform plugins), QCoro (Core, Network, WebSockets), libqrencode and
# OpenSSL's libcrypto. The result goes to a folder outside the clone keyed by this recipe:
#   ${VELTRA_WINDOWS_DEPS_CACHE:-~/.cache/veltra-windows-deps}/<key>
# and the script prints that folder on its last line. A complete folder is left as it is (no
# network, nothing built). Sources: Debian's through `apt-get source` with a private apt
# configuration (the machine's apt sources and lists stay as they were), verified by apt
# against the signed index; an archive the mirror does not serve is taken from
# ../shared/third_party/sources and checked against the digests pinned below. Before its last
# line it says which OpenSSL the libcrypto is, with a warning when the Linux build's is newer.
#   --print-prefix  print the folder and exit 0 if complete, 1 if not (builds nothing)
set -euo pipefail
trap 'echo "build-windows-deps: the command on line $LINENO failed with exit $?" >&2' ERR

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self="$root/scripts/build-windows-deps.sh"

# The recipe: versions asked of Debian, and the fallback archives with their digests.
qt_version=6.4.2
openssl_upstream=3.0
qrencode_upstream=4.1.1
debian_packages=(qt6-base openssl qrencode)
fallback_packages=(qt6-svg qt6-websockets qcoro)
declare -A fallback_archive=(
  [qt6-svg]=qtsvg-6.4.2.tar.xz
  [qt6-websockets]=qtwebsockets-6.4.2.tar.xz
  [qcoro]=qcoro-0.8.0.tar.xz
)
declare -A fallback_sha256=(
  [qt6-svg]=98d874779f95292e2669a7350892b7d1590d7cf64609b835f014bdb56c04ff24
  [qt6-websockets]=087aab489aece05c6941b5b5fc0deddd49705a1f6ff8bd6750283bad9ab66f7d
  [qcoro]=c39f9cf1dd2588515d38f1ef87ed59f77aafb993772196f9ceff4ed0cdd27206
)
third_party=${VELTRA_THIRD_PARTY_SOURCES:-$root/../shared/third_party/sources}

cache=${VELTRA_WINDOWS_DEPS_CACHE:-$HOME/.cache/veltra-windows-deps}
# The key covers the script's commands, not its comments, so a reworded comment rebuilds nothing;
# nor the lines that end in "not in the key", which only say what was built. The first line,
# whose value the second replaces, is the rule as it was before such lines: kept word for word,
# as its text is part of every key made so far, so the folders already built keep their key.
key=$(grep -vE '^[[:space:]]*#' "$self" | sha256sum | cut -c1-16)
key=$(grep -vE '^[[:space:]]*#|#[[:space:]]*not in the key$' "$self" | sha256sum | cut -c1-16)  # not in the key
prefix="$cache/$key"
work="$cache/work-$key"

if [ "${1:-}" = "--print-prefix" ]; then
  echo "$prefix"
  [ -f "$prefix/.complete" ]
  exit $?
fi

if [ -f "$prefix/.complete" ]; then
  echo "build-windows-deps: complete in $prefix"
  "$root/scripts/windows-deps-openssl.sh" "$prefix" || true  # not in the key
  echo "$prefix"
  exit 0
fi

jobs=${VELTRA_JOBS:-$(nproc)}
host_qt_cmake=/usr/lib/x86_64-linux-gnu/cmake
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix

missing=()
for tool in "$cc" "$cxx" x86_64-w64-mingw32-windres cmake ninja perl make dpkg-source apt-get xz; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -x /usr/lib/qt6/libexec/moc ] || missing+=("the host Qt tools (qt6-base-dev-tools)")
[ -d "$host_qt_cmake/Qt6" ] || missing+=("the host Qt CMake files (qt6-base-dev)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-windows-deps: missing: ${missing[*]} (run scripts/install-deps.sh first)" >&2
  exit 2
fi

echo "build-windows-deps: building into $prefix with $jobs jobs (log: $work/*.log)"
mkdir -p "$work" "$prefix"
# A compiler cache of its own: a changed recipe recompiles only what its change touches.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="$cache/ccache" CCACHE_BASEDIR="$work" CCACHE_MAXSIZE=${VELTRA_WINDOWS_DEPS_CCACHE_SIZE:-3G}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  launcher=()
fi
# A half-built prefix from an earlier try of the same recipe is rebuilt step by step: each step
# leaves a stamp, and the build folders are kept, so an interrupted run resumes.
stamp() { touch "$work/.done-$1"; }
done_step() { [ -f "$work/.done-$1" ]; }
run_logged() {
  local name=$1
  shift
  if ! "$@" >>"$work/$name.log" 2>&1; then
    echo "build-windows-deps: $name failed; the end of $work/$name.log:" >&2
    tail -n 40 "$work/$name.log" >&2
    return 1
  fi
}

# --- sources -------------------------------------------------------------------------------
apt_dir="$work/apt"
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=$apt_dir/status"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Retries=3"
)
fetch_debian_index() {
  done_step apt-index && return 0
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  : >"$apt_dir/status"
  # The same mirrors the machine uses, as deb-src entries of a list of our own.
  local uris
  uris=$(grep -hE '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '{for (i = 2; i <= NF; i++) print $i}' | sort -u || true)
  {
    for uri in $uris; do
      case "$uri" in
        *debian-security*) echo "deb-src $uri bookworm-security main" ;;
        *debian*) echo "deb-src $uri bookworm main"
                  echo "deb-src $uri bookworm-updates main" ;;
      esac
    done
    grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list 2>/dev/null |
      grep -E 'debian' | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' || true
  } | sort -u >"$apt_dir/sources.list"
  if [ ! -s "$apt_dir/sources.list" ]; then
    echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt_dir/sources.list"
  fi
  run_logged apt apt-get "${apt_opts[@]}" update
  stamp apt-index
}

# Unpacks package $1 into $work/src/$1 (a fixed name, whatever the version). Debian's whole
# source package where the mirror serves it (the newest, else the release's own); else its
# upstream archive alone where only that is served (apt checked each file it fetched against
# the signed index); else the fallback archive, checked against its pinned digest.
fetch_source() {
  local pkg=$1 dl="$work/dl/$1"
  [ -d "$work/src/$pkg" ] && return 0
  local want
  for want in "$pkg" "$pkg/bookworm"; do
    rm -rf "$dl"
    mkdir -p "$dl" "$work/src"
    (cd "$dl" && apt-get "${apt_opts[@]}" source --download-only "$want" >>"$work/apt.log" 2>&1) || true
    local dsc
    dsc=$(find "$dl" -maxdepth 1 -name '*.dsc' | head -n1)
    if [ -n "$dsc" ] && (cd "$dl" && dpkg-source --no-check -x "$(basename "$dsc")" unpacked >>"$work/apt.log" 2>&1); then
      mv "$dl/unpacked" "$work/src/$pkg"
      echo "build-windows-deps: $pkg from Debian ($(basename "$dsc" .dsc))"
      rm -rf "$dl"
      return 0
    fi
  done
  local orig
  orig=$(find "$dl" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -n1)
  if [ -n "$orig" ]; then
    unpack_single_top "$orig" "$dl" "$work/src/$pkg"
    echo "build-windows-deps: $pkg from Debian's upstream archive $(basename "$orig") (the mirror lacks the rest)"
    rm -rf "$dl"
    return 0
  fi
  local archive=${fallback_archive[$pkg]:-}
  local file="$third_party/$archive"
  if [ -z "$archive" ] || [ ! -f "$file" ]; then
    echo "build-windows-deps: the mirror does not serve $pkg and there is no fallback archive${archive:+ ($file)}" >&2
    return 1
  fi
  local sum
  sum=$(sha256sum "$file" | cut -d' ' -f1)
  if [ "$sum" != "${fallback_sha256[$pkg]}" ]; then
    echo "build-windows-deps: $file has digest $sum, expected ${fallback_sha256[$pkg]}" >&2
    return 1
  fi
  unpack_single_top "$file" "$dl" "$work/src/$pkg"
  echo "build-windows-deps: $pkg from $archive (the mirror does not serve it)"
  rm -rf "$dl"
}

# Unpacks archive $1 (one top folder) in a fresh folder under $2 and moves that folder to $3.
unpack_single_top() {
  rm -rf "$2/archive"
  mkdir -p "$2/archive"
  tar -xf "$1" -C "$2/archive"
  local top
  top=$(find "$2/archive" -mindepth 1 -maxdepth 1 -type d | head -n1)
  mv "$top" "$3"
}

fetch_debian_index
for p in "${debian_packages[@]}" "${fallback_packages[@]}"; do
  fetch_source "$p"
done
grep -q "^$qt_version" <(sed -n 's/.*QT_REPO_MODULE_VERSION "\([^"]*\)".*/\1/p' "$work/src/qt6-base/.cmake.conf") || {
  echo "build-windows-deps: qt6-base is not Qt $qt_version" >&2
  exit 1
}

# --- the toolchain file of this recipe -----------------------------------------------------
toolchain="$prefix/mingw-toolchain.cmake"
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
EOF

# --- qtbase --------------------------------------------------------------------------------
if ! done_step qtbase; then
  echo "build-windows-deps: qtbase (the long step)"
  mkdir -p "$work/qtbase"
  (
    cd "$work/qtbase"
    run_logged qtbase "$work/src/qt6-base/configure" -prefix "$prefix" \
      -xplatform win32-g++ -qt-host-path /usr -release -shared -nomake examples -nomake tests \
      -no-dbus -no-opengl -no-feature-vulkan -no-feature-sql -no-feature-printsupport \
      -no-feature-xml -ssl -schannel -no-openssl -no-pkg-config -no-icu \
      -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-harfbuzz -qt-doubleconversion -qt-freetype \
      -no-feature-tabletevent -no-feature-direct2d -no-feature-directwrite3 \
      -no-feature-androiddeployqt \
      -- -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DQT_HOST_PATH_CMAKE_DIR=$host_qt_cmake" "${launcher[@]}"
    run_logged qtbase cmake --build . --parallel "$jobs"
    run_logged qtbase cmake --install .
  )
  stamp qtbase
fi

for module in qt6-svg qt6-websockets; do
  if ! done_step "$module"; then
    echo "build-windows-deps: $module"
    rm -rf "$work/$module"
    mkdir -p "$work/$module"
    (
      cd "$work/$module"
      run_logged "$module" "$prefix/bin/qt-configure-module" "$work/src/$module" -- -G Ninja "${launcher[@]}"
      run_logged "$module" cmake --build . --parallel "$jobs"
      run_logged "$module" cmake --install .
    )
    stamp "$module"
  fi
done

# --- QCoro (static: its DLLs would not export the awaiter classes nested in the exported ones) ---
if ! done_step qcoro; then
  echo "build-windows-deps: qcoro"
  rm -rf "$work/qcoro"
  run_logged qcoro cmake -S "$work/src/qcoro" -B "$work/qcoro" -G Ninja \
    "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DCMAKE_INSTALL_PREFIX=$prefix" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=$prefix" "-DQT_HOST_PATH=/usr" \
    "-DQT_HOST_PATH_CMAKE_DIR=$host_qt_cmake" \
    -DUSE_QT_VERSION=6 -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_TESTING=OFF \
    -DQCORO_BUILD_EXAMPLES=OFF \
    -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTQUICK=OFF \
    -DQCORO_WITH_QTNETWORK=ON -DQCORO_WITH_QTWEBSOCKETS=ON -DQCORO_ENABLE_ASAN=OFF "${launcher[@]}"
  run_logged qcoro cmake --build "$work/qcoro" --parallel "$jobs"
  run_logged qcoro cmake --install "$work/qcoro"
  stamp qcoro
fi

# --- libqrencode (static) ------------------------------------------------------------------
if ! done_step qrencode; then
  echo "build-windows-deps: qrencode"
  rm -rf "$work/qrencode"
  run_logged qrencode cmake -S "$work/src/qrencode" -B "$work/qrencode" -G Ninja \
    "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DCMAKE_INSTALL_PREFIX=$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DWITH_TOOLS=NO -DWITH_TESTS=NO -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${launcher[@]}"
  run_logged qrencode cmake --build "$work/qrencode" --parallel "$jobs"
  run_logged qrencode cmake --install "$work/qrencode"
  grep -q "^$qrencode_upstream" <(sed -n 's/^Version: *//p' "$prefix/lib/pkgconfig/libqrencode.pc") || {
    echo "build-windows-deps: qrencode is not $qrencode_upstream" >&2
    exit 1
  }
  stamp qrencode
fi

# --- OpenSSL's libcrypto (static; the update signature check) ------------------------------
if ! done_step openssl; then
  echo "build-windows-deps: openssl (libcrypto)"
  ossl_version=$(. "$work/src/openssl/VERSION.dat" && echo "$MAJOR.$MINOR")
  if [ "$ossl_version" != "$openssl_upstream" ]; then
    echo "build-windows-deps: openssl is $ossl_version, not $openssl_upstream" >&2
    exit 1
  fi
  rm -rf "$work/openssl"
  cp -a "$work/src/openssl" "$work/openssl"
  (
    cd "$work/openssl"
    run_logged openssl env CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      "--prefix=$prefix" --libdir=lib no-shared no-module no-tests no-engine no-dso \
      no-ui-console no-legacy
    run_logged openssl make -j "$jobs" build_libs
    run_logged openssl make install_dev
  )
  stamp openssl
fi

# --- check and seal ------------------------------------------------------------------------
need=(
  bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Network.dll bin/Qt6Svg.dll
  bin/Qt6WebSockets.dll bin/Qt6Test.dll
  plugins/platforms/qwindows.dll plugins/platforms/qoffscreen.dll
  plugins/tls/qschannelbackend.dll plugins/imageformats/qsvg.dll plugins/iconengines/qsvgicon.dll
  plugins/styles/qwindowsvistastyle.dll
  lib/cmake/QCoro6Core lib/cmake/QCoro6Network lib/cmake/QCoro6WebSockets lib/libQCoro6Core.a
  lib/libqrencode.a lib/libcrypto.a include/openssl/evp.h
)
for f in "${need[@]}"; do
  if [ ! -e "$prefix/$f" ]; then
    echo "build-windows-deps: $prefix/$f is missing after the build" >&2
    exit 1
  fi
done
{
  echo "recipe $key"
  for p in "${debian_packages[@]}" "${fallback_packages[@]}"; do
    echo "$p $(cat "$work/src/$p/debian/changelog" 2>/dev/null | head -n1 || echo "${fallback_archive[$p]:-}")"
  done
} >"$prefix/manifest.txt"
touch "$prefix/.complete"
# The sources and build folders are only needed to resume; the prefix is what stays.
rm -rf "$work"
echo "build-windows-deps: complete in $prefix"
"$root/scripts/windows-deps-openssl.sh" "$prefix" || true  # not in the key
echo "$prefix"
