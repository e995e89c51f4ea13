#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in a build directory of their own
# and runs each for a bounded time.
#
#   scripts/run-fuzzers.sh [seconds per target]   (default 20)
#   scripts/run-fuzzers.sh --build-only           (builds the targets, runs none)
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), JOBS (build jobs, default
# nproc; run from make with a job pool, the build takes its jobs from that
# pool instead), FUZZ_PARALLEL (targets fuzzed at once, default 4).
# The targets are the fuzz/<target>_fuzz.cpp files. Each first runs every
# input of its seed corpus fuzz/corpus/<target>/ (inputs that once crashed are
# kept there as regression cases), then explores for the given time. New
# inputs go to a scratch corpus inside the build directory, never into the
# source tree. Each target's output goes to fuzz-logs/<target>.log in the build
# directory; its final figures are printed when it ends. A crash, a timeout or
# a memory blow-up fails the script once every target has ended; the input is
# left in the build directory's fuzz-artifacts.
set -euo pipefail

build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
seconds="${1:-20}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [--build-only] [seconds per target]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${JOBS:-$(nproc)}"
parallel="${FUZZ_PARALLEL:-4}"
case "$parallel" in
  ''|*[!0-9]*|0) echo "FUZZ_PARALLEL must be a positive number" >&2; exit 2 ;;
esac
targets=()
for source in "$root"/fuzz/*_fuzz.cpp; do
  name="$(basename "$source")"
  targets+=("${name%_fuzz.cpp}")
done

# Undefined behaviour stops a target at once; only the checks that
# fuzz/ubsan-suppressions.txt names for third-party headers are recoverable,
# so that the suppressions there can apply.
cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMBLOR_BUILD_FUZZERS=ON \
  -DTAMBLOR_BUILD_TESTS=OFF \
  -DTAMBLOR_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow" \
  > /dev/null
jobs_option=(-j "$jobs")
if [[ " ${MAKEFLAGS:-} " == *" --jobserver-auth="* ]]; then jobs_option=(); fi
cmake --build "$build" "${jobs_option[@]}" --target tamblor_fuzzers
if [ "$build_only" -eq 1 ]; then exit 0; fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"

fuzz_target() {
  local target="$1"
  local scratch="$build/fuzz-corpus/$target"
  mkdir -p "$scratch"
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan-suppressions.txt" \
  ASAN_OPTIONS=detect_leaks=1 \
    "$build/fuzz/fuzz_$target" \
      -max_total_time="$seconds" \
      -timeout=10 \
      -rss_limit_mb=2560 \
      -max_len=65536 \
      -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$scratch" "$root/fuzz/corpus/$target" < /dev/null > "$build/fuzz-logs/$target.log" 2>&1
}

declare -A running=()  # process id -> target
failed=()
# Every fuzzer still running when the script ends (a failure, an interrupt) is stopped.
stop_running() {
  local pid
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_running EXIT

# Waits for one running target and reports how it ended.
collect_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local target="${running[$pid]}"
  unset "running[$pid]"
  local log="$build/fuzz-logs/$target.log"
  if [ "$status" -eq 0 ]; then
    echo "== $target ran clean:" \
      "$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | tr -s ' \t' ' ')"
  else
    echo "== $target FAILED (exit $status); the end of $log:"
    tail -n 60 "$log"
    failed+=("$target")
  fi
}

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, ${parallel} at once"
for target in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$parallel" ]; do collect_one; done
  fuzz_target "$target" &
  running[$!]="$target"
done
while [ "${#running[@]}" -gt 0 ]; do collect_one; done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "== fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "== all fuzz targets ran clean"
