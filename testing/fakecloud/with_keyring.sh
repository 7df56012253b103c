#!/usr/bin/env bash
# Runs a test program with an unlocked Secret Service of its own: started
# under dbus-run-session by CTest, so the bus, the keyring and its files
# end with the test and the user's own keyring is never touched.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The keyring's password only guards this throw-away folder.
printf 'quarlis-tests' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
