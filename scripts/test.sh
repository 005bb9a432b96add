#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UBSan and runs every one of them;
# the socket framework's tests run again under ThreadSanitizer; every parser's
# fuzz target replays its kept crash inputs and fuzzes for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DENCODERD_SANITIZE=ON -DENCODERD_BENCH=OFF
cmake --build build-test -j "$jobs"
(cd build-test && ctest --output-on-failure -j "$jobs" --timeout 600)

# Test programs that also run under ThreadSanitizer.
tsan_targets=()
for t in net publish web config; do
  [ -d "tests/$t" ] && tsan_targets+=("${t}_tests")
done
if [ ${#tsan_targets[@]} -gt 0 ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DENCODERD_TSAN=ON -DENCODERD_BENCH=OFF
  cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
  for t in "${tsan_targets[@]}"; do
    TSAN_OPTIONS="halt_on_error=1" "build-tsan/tests/$t"
  done
fi

# A short fuzz run of every target, all at once (see scripts/fuzz.sh).
FUZZ_SECONDS=${FUZZ_SECONDS:-25} FUZZ_PARALLEL=${FUZZ_PARALLEL:-$jobs} JOBS=$jobs scripts/fuzz.sh
