#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a
# fresh, unlocked gnome-keyring-daemon, with ZINTAR_SECRET_SERVICE_TEST=1 so
# that the Secret Service tests run. With --no-keyring the private session has
# no Secret Service at all (none runs and none can be started), and
# ZINTAR_SECRET_SERVICE_TEST=absent. Examples:
#   scripts/run-keyring-test.sh build/tests/test_platform --gtest_filter='SecretService.*'
#   scripts/run-keyring-test.sh --no-keyring build/tests/test_platform --gtest_filter='SecretServiceAbsent.*'
set -eu
no_keyring=0
if [ "${1:-}" = "--no-keyring" ]; then
    no_keyring=1
    shift
fi
if [ "$#" -eq 0 ]; then
    echo "usage: $0 [--no-keyring] COMMAND [ARG...]" >&2
    exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$0: $tool is missing (packages dbus, gnome-keyring)" >&2
        exit 2
    fi
done
# A throw-away home, so the test keyring never touches the user's own.
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
trap 'exit 130' INT TERM
export HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
# No display: an unlock prompt of the test keyring (a test locks it) fails at once
# instead of waiting on the desktop for an answer.
unset DISPLAY WAYLAND_DISPLAY
mkdir -m 0700 -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"

if [ "$no_keyring" -eq 1 ]; then
    # A session bus without service files: asking for org.freedesktop.secrets fails
    # at once, as on a desktop where no keyring runs.
    cat >"$keyring_home/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    status=0
    dbus-run-session --config-file="$keyring_home/bus.conf" -- \
        env ZINTAR_SECRET_SERVICE_TEST=absent "$@" || status=$?
    exit "$status"
fi

dbus-run-session -- sh -c '
    bus() { dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@" 2>/dev/null; }
    # The login keyring (the default collection) is created and unlocked with
    # this password; an empty one creates no keyring. It is random and used once.
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d " \n")
    printf %s "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    # The daemon forks before it is on the bus: wait for it and for its default
    # collection, so that nothing starts a second daemon through bus activation.
    tries=0
    until bus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true" &&
          dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
              org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
              grep -q "/collection/"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "run-keyring-test: gnome-keyring-daemon did not come up" >&2
            exit 1
        fi
        sleep 0.1
    done
    status=0
    ZINTAR_SECRET_SERVICE_TEST=1 "$@" || status=$?
    # The daemon outlives the bus otherwise.
    pid=$(bus org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
          awk "/uint32/ { print \$2 }")
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    exit "$status"
' run-keyring-test "$@"
