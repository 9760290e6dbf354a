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
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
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
    # Tests that keep the caller's settings folder still get one of their own whose update check
    # and statistics point at a closed loopback port: no test ever reaches for the real host.
    export XDG_CONFIG_HOME="$build/test-home/config"
    mkdir -p -m 0700 "$XDG_CONFIG_HOME/tsmaro"
    [ -f "$XDG_CONFIG_HOME/tsmaro/tsmaro.conf" ] || printf '[telemetry]\nurl=http://127.0.0.1:9/\n\n[updates]\nurl=http://127.0.0.1:9/\n' > "$XDG_CONFIG_HOME/tsmaro/tsmaro.conf"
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
