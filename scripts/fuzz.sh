#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a bounded number
# of inputs, seeded from its fixtures. The targets that write files take fewer
# inputs than the pure parsers, keeping the whole run to a few minutes;
# ZINTAR_FUZZ_RUNS sets one number for every target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZINTAR_FUZZ_BUILD_DIR:-$root/build-fuzz}"
# Inputs per target: file-writing targets run at about a thousand inputs a second.
runs_for() {
  if [ -n "${ZINTAR_FUZZ_RUNS:-}" ]; then
    echo "$ZINTAR_FUZZ_RUNS"
    return
  fi
  case "$1" in
    import_fuzz | netini_download_fuzz) echo 20000 ;;
    netini_fuzz | batch_split_fuzz) echo 50000 ;;
    *) echo 200000 ;;
  esac
}
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 6 ] && jobs=6
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed" >&2
  exit 1
fi
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DZINTAR_BUILD_UI=OFF -DZINTAR_BUILD_TESTS=OFF -DZINTAR_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Seeds for each target: tests/fixtures/<name without "_fuzz">.
status=0
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1"
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  runs=$(runs_for "$name")
  corpus=$(mktemp -d)
  seeds="$root/tests/fixtures/${name%_fuzz}"
  [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $name, $runs inputs"
  if ! "$target" -runs="$runs" -max_len=16384 -timeout=30 -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$build/" "$corpus" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED (see $build/$name.log)" >&2
    tail -40 "$build/$name.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$build/$name.log" | tail -2
  fi
  rm -rf "$corpus"
done
exit $status
