#!/bin/sh
# Runs a command inside a private D-Bus session that holds a gnome-keyring with a new, unlocked
# login keyring, in a throw-away home; the keyring, the bus and the home end with the command.
# Exits with the command's status, or 77 (skipped) when the tools are not installed.
#
#   tests/secrets/run.sh COMMAND [ARGUMENTS...]
#
# Inside, MIRROWLANE_TEST_KEYRING_PASSWORD holds the keyring's password, so that a test can lock
# and unlock it again.
set -eu
for tool in dbus-run-session gnome-keyring-daemon gdbus secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run.sh: $tool is not installed; skipping" >&2
    exit 77
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/mirrowlane-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/run"
chmod 700 "$root/run"

# No display: a keyring that wants a password must fail rather than wait for a dialog.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" \
  MIRROWLANE_TEST_KEYRING_PASSWORD="mirrowlane-test-keyring" \
  dbus-run-session -- sh -c '
    printf %s "$MIRROWLANE_TEST_KEYRING_PASSWORD" |
      gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
    keyring=$!
    if ! gdbus wait --session --timeout 20 org.freedesktop.secrets; then
      echo "run.sh: gnome-keyring did not come up" >&2
      kill "$keyring" 2>/dev/null
      exit 1
    fi
    "$@"
    status=$?
    kill "$keyring" 2>/dev/null
    wait "$keyring" 2>/dev/null
    exit "$status"' sh "$@" || status=$?
exit "$status"
