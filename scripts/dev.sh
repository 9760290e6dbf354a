#!/usr/bin/env bash
# One entry for developers and CI:
#   scripts/dev.sh run [path]   set up, build and start the program (the pictures folder by default)
#   scripts/dev.sh test [args]  set up, build and run every test (extra args go to ctest)
#   scripts/dev.sh bench        set up, build and run the benchmarks
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TSM_BUILD:-$root/build}"
cmd="${1:-run}"; shift || true

"$root/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tesmaro-ccache}"
ccache -M 5G >/dev/null 2>&1 || true
# Paths relative to the checkout, so clones and worktrees share one compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Optimised without debug information by default: a full build with it fills about 7 GB, most of it
# the debug sections of every test binary, and takes longer to compile. TSM_BUILD_TYPE=RelWithDebInfo
# brings them back for a debugging session.
type="${TSM_BUILD_TYPE:-Release}"
if [ ! -f "$build/build.ninja" ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$type" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type"
fi
jobs="${TSM_JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs"

case "$cmd" in
  run)
    target="${1:-}"
    if [ -z "$target" ]; then
      target="$(xdg-user-dir PICTURES 2>/dev/null || true)"
      [ -d "$target" ] || target="$HOME/Pictures"
      mkdir -p "$target"
    fi
    exec "$build/tsmaro" "$target"
    ;;
  test)
    # Widget tests use the offscreen platform; window and screenshot tests need the real X
    # server that xvfb-run provides.
    cd "$build"
    # Tests that keep the caller's settings folder still get one of their own whose every host
    # (updates, statistics, the selection service, the cloud disk) is a closed loopback port: no
    # test ever reaches for a real host. Written afresh on every run (tests/support/offline_settings.h
    # holds the same text).
    export XDG_CONFIG_HOME="$build/test-home/config"
    mkdir -p -m 0700 "$XDG_CONFIG_HOME/tsmaro"
    closed=http://127.0.0.1:9
    printf '[telemetry]\nurl=%s/\n\n[updates]\nurl=%s/\n\n[vornelix]\nbase_url=%s\n\n[yandex_disk]\noauth_host=%s\napi_host=%s\ndownload_host=%s\npreview_host=%s\n' \
      "$closed" "$closed" "$closed" "$closed" "$closed" "$closed" "$closed" > "$XDG_CONFIG_HOME/tsmaro/tsmaro.conf"
    chmod 0600 "$XDG_CONFIG_HOME/tsmaro/tsmaro.conf"
    exec xvfb-run -a -s "-screen 0 1920x1080x24" \
      ctest --output-on-failure -j "$jobs" "$@"
    ;;
  bench)
    for b in "$build"/bench/*; do [ -x "$b" ] && "$b"; done
    ;;
  *)
    echo "usage: scripts/dev.sh run [path] | test [ctest args] | bench" >&2
    exit 2
    ;;
esac
