#!/usr/bin/env bash
# Inside a private D-Bus session: creates and unlocks the login keyring, then
# runs the command. gnome-keyring-daemon reads the new keyring's password on stdin.
set -euo pipefail
eval "$(printf 'qiv-test-keyring' | gnome-keyring-daemon --unlock --daemonize --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
exec "$@"
