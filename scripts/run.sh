#!/usr/bin/env bash
# Installs what is missing, builds the program and the local demonstration
# mail server, starts the server on 127.0.0.1:3333 and opens the program.
# Extra arguments go to the program (for example --data-dir DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="${ZINTAR_BUILD_DIR:-$root/build-release}"
jobs=$(nproc 2>/dev/null || echo 4)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

server_pid=""
if [ -x "$build/peers/zintar-mail-service" ]; then
  "$build/peers/zintar-mail-service" --mail-dir "$root/resources/demo-mail" &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  xvfb-run -a "$build/zintar" "$@"
else
  "$build/zintar" "$@"
fi
