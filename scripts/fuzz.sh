#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UBSan)
# in build-fuzz, replays every kept crash input of tests/fuzz/crashes/, then
# fuzzes each target from its seeds for FUZZ_SECONDS (default 60), at most
# FUZZ_PARALLEL targets at a time (default: the number of processors). A
# crash found is copied into tests/fuzz/crashes/<target>/, to be kept as a
# regression case once the parser is mended, and fails the run.
#   FUZZ_TARGETS="http_request rtsp_request"  fuzzes only these targets.
#   FUZZ_CPU_SECONDS=1800  runs each target until it has used that much CPU
#                          time instead of FUZZ_SECONDS of wall time (long
#                          runs on a shared machine); the summary line gives
#                          the CPU seconds used and the coverage reached.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-$(nproc)}
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODERD_FUZZ=ON \
  -DENCODERD_TESTS=OFF -DENCODERD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$jobs"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

cpu_limit=${FUZZ_CPU_SECONDS:-0}
wall_limit=$seconds
unit_timeout=25
if [ "$cpu_limit" -gt 0 ]; then
  # A long run shares the machine: a unit is judged hung only after 2 minutes
  # of wall time, not when other work kept it off the processor.
  wall_limit=$((cpu_limit * 20))
  unit_timeout=120
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every input that once crashed a target runs again first.
failed=0
for t in "${targets[@]}"; do
  dir=tests/fuzz/crashes/$t
  [ -d "$dir" ] || continue
  inputs=("$dir"/*)
  [ -e "${inputs[0]}" ] || continue
  mkdir -p build-fuzz/tmp/replay
  if ! TMPDIR=$PWD/build-fuzz/tmp/replay "build-fuzz/fuzz/${t}_fuzz" "${inputs[@]}" >"build-fuzz/replay-$t.log" 2>&1; then
    echo "fuzz: $t fails on a kept crash input; see build-fuzz/replay-$t.log"
    tail -n 40 "build-fuzz/replay-$t.log"
    failed=1
  else
    echo "fuzz: $t passes its ${#inputs[@]} kept crash inputs"
  fi
done
[ "$failed" = 0 ] || exit 1

# One target's run: the working corpus in build-fuzz grows from the seeds.
fuzz_one() {
  local t=$1 work=build-fuzz/corpus/$1 found=build-fuzz/artifacts/$1/
  # Each target's host roots go to a directory of its own, removed after.
  local scratch=build-fuzz/tmp/$1
  mkdir -p "$work" "$found" "$scratch"
  local status=0 used=0
  TMPDIR=$PWD/$scratch "build-fuzz/fuzz/${t}_fuzz" "$work" "tests/fuzz/corpus/$t" -max_total_time="$wall_limit" -timeout="$unit_timeout" \
    -rss_limit_mb=2048 -artifact_prefix="$found" -print_final_stats=1 >"build-fuzz/fuzz-$t.log" 2>&1 &
  local pid=$!
  if [ "$cpu_limit" -gt 0 ]; then
    # The fuzzer's own CPU time (user + system, in clock ticks) decides when
    # it has run long enough; SIGINT makes it print its final statistics.
    local tick
    tick=$(getconf CLK_TCK)
    while kill -0 "$pid" 2>/dev/null; do
      used=$(awk '{print int(($14 + $15) / '"$tick"')}' "/proc/$pid/stat" 2>/dev/null || echo 0)
      if [ "${used:-0}" -ge "$cpu_limit" ]; then
        kill -INT "$pid" 2>/dev/null || true
        break
      fi
      sleep 5
    done
  fi
  wait "$pid" || status=$?
  # 72 is libFuzzer's exit status for an interrupted (finished) run.
  if [ "$status" = 0 ] || [ "$status" = 72 ]; then
    rm -rf "$scratch"
    local runs cov
    runs=$(grep -E '^stat::number_of_executed_units' "build-fuzz/fuzz-$t.log" | awk '{print $2}')
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' "build-fuzz/fuzz-$t.log" | tail -n 1)
    if [ "$cpu_limit" -gt 0 ]; then
      echo "fuzz: $t ${used} CPU-seconds clean: ${runs:-?} runs, $cov"
    else
      echo "fuzz: $t ${seconds}s clean: ${runs:-?} runs, $cov"
    fi
    return 0
  fi
  mkdir -p "tests/fuzz/crashes/$t"
  local a
  for a in "$found"*; do
    [ -f "$a" ] && cp "$a" "tests/fuzz/crashes/$t/"
  done
  echo "fuzz: $t FOUND A FAULT; input kept in tests/fuzz/crashes/$t/; log build-fuzz/fuzz-$t.log"
  grep -E 'ERROR|SUMMARY|fuzz fault|runtime error' "build-fuzz/fuzz-$t.log" | head -n 5
  return 1
}
export -f fuzz_one
export seconds wall_limit cpu_limit unit_timeout

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'fuzz_one {}'
