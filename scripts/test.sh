#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs all tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="${ZINTAR_TEST_BUILD_DIR:-$root/build-tests}"
jobs=$(nproc 2>/dev/null || echo 4)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZINTAR_SANITIZE=ON \
  -DZINTAR_BUILD_UI=ON -DZINTAR_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
status=0
# Fuzz targets for the parsers of outside input, each for a bounded number of inputs.
if [ -x "$root/scripts/fuzz.sh" ]; then
  bash "$root/scripts/fuzz.sh" || status=1
fi
# The test summary comes last.
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
exit $status
