#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in a build directory of their own
# and runs each for a bounded time.
#
#   scripts/run-fuzzers.sh [seconds per target]   (default 30)
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), JOBS (default nproc).
# Each target first runs every input of its seed corpus fuzz/corpus/<target>/
# (inputs that once crashed are kept there as regression cases), then
# explores for the given time. New inputs go to a scratch corpus inside the
# build directory, never into the source tree. A crash stops the script with
# a failure; the crashing input is left in the build directory's artifacts.
set -euo pipefail

seconds="${1:-30}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [seconds per target]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${JOBS:-$(nproc)}"
targets=(receive_http response_reader printed_form)

cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMBLOR_BUILD_FUZZERS=ON \
  -DTAMBLOR_BUILD_TESTS=OFF \
  -DTAMBLOR_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  > /dev/null
cmake --build "$build" -j "$jobs" --target tamblor_fuzzers

mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
  scratch="$build/fuzz-corpus/$target"
  mkdir -p "$scratch"
  echo "== fuzzing $target for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ASAN_OPTIONS=detect_leaks=1 \
    "$build/fuzz/fuzz_$target" \
      -max_total_time="$seconds" \
      -timeout=10 \
      -rss_limit_mb=2560 \
      -max_len=65536 \
      -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$scratch" "$root/fuzz/corpus/$target" < /dev/null
done
echo "== all fuzz targets ran clean"
