#!/bin/sh
# Runs a command in a private D-Bus session with an unlocked gnome-keyring of its own; a
# temporary data home keeps every keyring it makes apart from the user's. Without those programs
# the command runs with TSM_NO_KEYRING=1, and tests that need the store skip.
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  TSM_NO_KEYRING=1 exec "$@"
fi
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p -m 0700 "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c 'printf "test\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' sh "$@"
