#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UBSan and runs every one of them;
# the socket framework's tests run again under ThreadSanitizer; every parser's
# fuzz target replays its kept crash inputs and fuzzes for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# A program that ships holds no test seam (cmake/test_seams.cmake): no symbol
# named *_for_tests.
refuse_test_seams() {
  local symbols seams
  symbols=$(nm -C "$1")
  # nm says "no symbols" of a stripped file and still exits 0: a program
  # without its main is one this check cannot see into.
  if ! grep -qE '^[[:xdigit:]]+ T main$' <<<"$symbols"; then
    printf '%s: nm finds no main (stripped, or not the program): its test seams cannot be checked\n' "$1" >&2
    exit 1
  fi
  seams=$(grep '_for_tests' <<<"$symbols" || true)
  if [ -n "$seams" ]; then
    printf '%s holds test seams:\n%s\n' "$1" "$seams" >&2
    exit 1
  fi
}

# The board build (native here, only the program) compiles and links without a
# warning; it holds none of host mode's code, and only the box command runner
# calls the shell.
cmake -S . -B build-box -DENCODERD_BOX=ON -DENCODERD_TESTS=OFF -DENCODERD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror "${launcher[@]}"
cmake --build build-box -j "$jobs" --target encoderd box_vendor_check box_fake_aacenc box_child_signals_check \
  box_reboot_order_check
box_objects=$(find build-box/CMakeFiles -name '*.o' | sort)
if ! grep -q '/platform/box/command_runner_box.cpp.o$' <<<"$box_objects"; then
  echo "box build: no box command runner object" >&2
  exit 1
fi
if grep -E '/platform/host/|/tools/' <<<"$box_objects" >&2; then
  echo "box build: the objects above are host mode's" >&2
  exit 1
fi
refuse_test_seams build-box/encoderd
shell_users=()
for o in $box_objects; do
  [ "${o##*/}" = command_runner_box.cpp.o ] && continue
  if nm -u "$o" | grep -qwE 'system|popen'; then shell_users+=("$o"); fi
done
if [ ${#shell_users[@]} -gt 0 ]; then
  printf 'box build: %s calls system or popen (only the box command runner may)\n' "${shell_users[@]}" >&2
  exit 1
fi
# Every way it starts a program gives the program no blocked and no ignored
# signal, so SIGTERM ends it.
build-box/tests/box/box_child_signals_check
# An exit taken while a reboot is prepared starts no reboot program, and one
# taken while they start waits until both have (a command seam of its own:
# nothing runs).
build-box/tests/box/box_reboot_order_check
# Its vendor libraries: without them each feature says which library is
# missing (once) and refuses; with the stand-in AAC library the calls reach it.
# (Only these back ends run here: the board program itself never runs on a PC.)
absent=$(build-box/tests/box/box_vendor_check absent) || { echo "$absent" >&2; exit 1; }
present=$(LD_LIBRARY_PATH=build-box/tests/box/vendor build-box/tests/box/box_vendor_check present) ||
  { echo "$present" >&2; exit 1; }
for line in '^aac: lib[^ ]* not available' '^image tuning: lib[^ ]* not available' \
  '^trtc: lib[^ ]* not available' '^gb28181: lib[^ ]* not available'; do
  if [ "$(grep -c "$line" <<<"$absent")" != 1 ]; then
    printf 'box build: without vendor libraries, not one line matching %s:\n%s\n' "$line" "$absent" >&2
    exit 1
  fi
done
if grep '^aac:' <<<"$present" >&2; then
  echo "box build: the AAC library was there, yet refused" >&2
  exit 1
fi

# The program alone, optimised: the tests that measure what the process holds
# under attack drive this one (a sanitizer's own bookkeeping would swamp it).
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODERD_TESTS=OFF -DENCODERD_BENCH=OFF "${launcher[@]}"
cmake --build build-release -j "$jobs" --target encoderd
refuse_test_seams build-release/encoderd

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DENCODERD_SANITIZE=ON -DENCODERD_BENCH=OFF "${launcher[@]}"
cmake --build build-test -j "$jobs"
# Tests that time what a user sees on a whole box run after the rest, alone:
# the memory attacks (a thousand connections, and a logged-in client timed
# among them) and the players that stay connected through new cycles (VLC
# that falls seconds behind on a machine busy with other boxes says so, and
# that is not the stream's doing).
alone='^encoderd_wire_memory\.|stay_connected_e2e\.'
(cd build-test && ENCODERD_RELEASE_BINARY="$PWD/../build-release/encoderd" \
  ctest --output-on-failure -j "$jobs" --timeout 600 -E "$alone")
(cd build-test && ENCODERD_RELEASE_BINARY="$PWD/../build-release/encoderd" \
  ctest --output-on-failure --timeout 900 -R "$alone")

# Test programs that also run under ThreadSanitizer, each with the tests of it
# that do (a whole box under ThreadSanitizer is too slow for the others).
tsan_runs=(
  "net -encoderd_slow_body.*"
  "publish *"
  "web -browser_cross_site*"
  "web_setters -setters_play.*:secrets_e2e.*:url_secrets_e2e.*:url_secrets_new_place*:commits_beside_stream.*"
  "config *"
  "signal -reboot_e2e.*:signal_e2e.*:time_e2e.*:*stay_connected_e2e.*"
  "record cut_and_stop.*:settings_while_recording.*"
  "osd osd_layout.the_thread*:osd_layout.a_still*"
)
tsan_targets=()
for run in "${tsan_runs[@]}"; do
  t=${run%% *}
  [ -d "tests/$t" ] && tsan_targets+=("${t}_tests")
done
if [ ${#tsan_targets[@]} -gt 0 ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DENCODERD_TSAN=ON -DENCODERD_BENCH=OFF "${launcher[@]}"
  cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
  for run in "${tsan_runs[@]}"; do
    t=${run%% *}
    [ -d "tests/$t" ] || continue
    TSAN_OPTIONS="halt_on_error=1" "build-tsan/tests/${t}_tests" --gtest_filter="${run#* }"
  done
fi

# A short fuzz run of every target, all at once (see scripts/fuzz.sh).
FUZZ_SECONDS=${FUZZ_SECONDS:-25} FUZZ_PARALLEL=${FUZZ_PARALLEL:-$jobs} JOBS=$jobs scripts/fuzz.sh
