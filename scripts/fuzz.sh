#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UBSan)
# in build-fuzz, replays every kept crash input of tests/fuzz/crashes/, then
# fuzzes each target from its seeds for FUZZ_SECONDS (default 60), at most
# FUZZ_PARALLEL targets at a time (default: the number of processors). A
# crash found is copied into tests/fuzz/crashes/<target>/, to be kept as a
# regression case once the parser is mended, and fails the run.
#   FUZZ_TARGETS="http_request rtsp_request"  fuzzes only these targets.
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
  if TMPDIR=$PWD/$scratch "build-fuzz/fuzz/${t}_fuzz" "$work" "tests/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -artifact_prefix="$found" -print_final_stats=1 >"build-fuzz/fuzz-$t.log" 2>&1; then
    rm -rf "$scratch"
    echo "fuzz: $t ${seconds}s clean: $(grep -E '^#[0-9]+[[:space:]]+DONE' "build-fuzz/fuzz-$t.log" | tail -n 1)"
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
export seconds

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'fuzz_one {}'
