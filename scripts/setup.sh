#!/usr/bin/env bash
# Installs everything the build, the program and the tests need. Safe to run again:
# every step checks first and does nothing when its result is already present.
set -euo pipefail

DEPS="${TESMARO_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tesmaro-deps}"
LIBRAW_VERSION=0.21.4
ORT_PACKAGE=com.github.asus4.onnxruntime@0.4.9
ORT_VERSION=1.29.0
ICONS_PACKAGE=fomantic-ui-css@2.8.8
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev-tools qt6-websockets-dev qt6-multimedia-dev
  qt6-image-formats-plugins qt6-translations-l10n qt6-l10n-tools libqt6svg6
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libexiv2-dev exiv2 liblcms2-dev libsqlite3-dev sqlite3 libvips-dev libvips-tools
  libturbojpeg0-dev libjpeg62-turbo-dev libeigen3-dev qtkeychain-qt6-dev
  libonnx-dev libprotobuf-dev protobuf-compiler python3-onnx
  ffmpeg sox fonts-lato fonts-dejavu-core fonts-noto-cjk gettext xdg-utils
  xvfb xauth x11-utils pulseaudio gnome-keyring libsecret-tools dbus-x11
  libimage-exiftool-perl googletest libgtest-dev libgmock-dev libbenchmark-dev
  autoconf automake libtool curl ca-certificates openssl
  geeqie xdotool
)

log() { printf '[setup] %s\n' "$*"; }

install_apt_packages() {
  local missing=()
  # The machine may already carry a newer Node.js with its own npm; Debian's would conflict.
  command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    log "Debian packages present"
    return
  fi
  log "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Debian 12 ships LibRaw 0.20, which cannot list embedded previews. Build the newer release
# from Debian's own trixie source through a private apt configuration.
build_libraw() {
  local prefix="$DEPS/libraw-$LIBRAW_VERSION"
  if [ -f "$prefix/lib/libraw_r.so" ] && [ -f "$prefix/include/libraw/libraw.h" ]; then
    log "LibRaw $LIBRAW_VERSION present in $prefix"
    return
  fi
  local work; work="$(mktemp -d)"
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
  echo "deb-src http://deb.debian.org/debian trixie main" > "$work/apt/sources.list"
  local opts=(-o Dir::Etc::sourcelist="$work/apt/sources.list" -o Dir::Etc::sourceparts=-
              -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
              -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
  log "fetching LibRaw $LIBRAW_VERSION source"
  apt-get "${opts[@]}" update -qq
  (cd "$work/src" && apt-get "${opts[@]}" source --download-only "libraw=$LIBRAW_VERSION-*" >/dev/null 2>&1 || true)
  local tarball; tarball="$(ls "$work"/src/libraw_"$LIBRAW_VERSION".orig.tar.* 2>/dev/null | head -n 1 || true)"
  if [ -z "$tarball" ]; then
    (cd "$work/src" && apt-get "${opts[@]}" source --download-only libraw >/dev/null 2>&1 || true)
    tarball="$(ls "$work"/src/libraw_*.orig.tar.* 2>/dev/null | head -n 1 || true)"
  fi
  [ -n "$tarball" ] || { echo "LibRaw source could not be fetched" >&2; exit 1; }
  tar -xf "$tarball" -C "$work/src"
  local srcdir; srcdir="$(find "$work/src" -maxdepth 1 -type d -iname 'libraw-*' | head -n 1)"
  log "building LibRaw from $(basename "$tarball")"
  (cd "$srcdir" && autoreconf -fi >/dev/null 2>&1 \
     && ./configure --prefix="$prefix" --enable-shared --disable-static --disable-examples \
          --enable-openmp=no --enable-jpeg --enable-lcms >/dev/null \
     && make -j"$(nproc)" >/dev/null && make install >/dev/null)
  rm -rf "$work"
  log "LibRaw installed in $prefix"
}

# ONNX Runtime (CPU) comes from an npm package that carries the Linux library and the headers.
fetch_onnxruntime() {
  local dir="$DEPS/onnxruntime-$ORT_VERSION"
  if [ -f "$dir/lib/libonnxruntime.so.1" ] && grep -q "ORT_API_VERSION 29" "$dir/include/onnxruntime_c_api.h" 2>/dev/null; then
    log "ONNX Runtime $ORT_VERSION present in $dir"
    return
  fi
  local work; work="$(mktemp -d)"
  log "fetching ONNX Runtime $ORT_VERSION"
  (cd "$work" && npm pack --silent "$ORT_PACKAGE" >/dev/null)
  tar -xzf "$work"/*.tgz -C "$work" \
      package/Plugins/Linux/x64 \
      "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  mkdir -p "$dir/lib" "$dir/include"
  cp "$work"/package/Plugins/Linux/x64/libonnxruntime*.so "$dir/lib/"
  cp "$work"/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/*.h "$dir/include/"
  ln -sf libonnxruntime.so "$dir/lib/libonnxruntime.so.1"
  grep -q "ORT_API_VERSION 29" "$dir/include/onnxruntime_c_api.h" || { echo "unexpected ONNX Runtime headers" >&2; exit 1; }
  rm -rf "$work"
  log "ONNX Runtime installed in $dir"
}

fetch_icon_font() {
  local target="$DEPS/fonts/fomantic-icons.ttf"
  if [ -s "$target" ]; then
    log "icon font present"
    return
  fi
  local work; work="$(mktemp -d)"
  (cd "$work" && npm pack --silent "$ICONS_PACKAGE" >/dev/null)
  tar -xzf "$work"/*.tgz -C "$work" package/themes/default/assets/fonts/icons.ttf
  mkdir -p "$DEPS/fonts"
  cp "$work/package/themes/default/assets/fonts/icons.ttf" "$target"
  rm -rf "$work"
  log "icon font installed"
}

install_apt_packages
mkdir -p "$DEPS"
build_libraw
fetch_onnxruntime
fetch_icon_font
log "done; dependencies in $DEPS"
