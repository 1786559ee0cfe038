#!/usr/bin/env bash
# Builds the C++ unit tests of the core with ThreadSanitizer (CMake option TERMSIFT_TSAN) and runs
# them: queries sharing a model on reader and helper threads while a writer rebuilds and loads it,
# the object lock's waits, the batch searches at every thread count. Fails when a test fails or
# TSan reports anything (a data race, a lock-order inversion), stopping at the first report.
#
# The CMake build directory (build/tsan) is this script's own, kept apart from the normal build
# and reused between runs. No Python is involved.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build/tsan"
# TERMSIFT_WERROR=ON (as CI sets it) makes every compiler warning an error.
werror=${TERMSIFT_WERROR:-OFF}

echo "== ThreadSanitizer: configuring $build (native_tests only, -fsanitize=thread -O1)" >&2
# No build type: the option's -O1 -g alone, and assertions left on.
cmake -S "$repo" -B "$build" -DTERMSIFT_NATIVE_TESTS=ON -DTERMSIFT_TSAN=ON -DTERMSIFT_WERROR="$werror" \
    -DCMAKE_BUILD_TYPE= >/dev/null
echo "== building native_tests" >&2
cmake --build "$build" --target native_tests -j "$(nproc)" >/dev/null

echo "== running native_tests under ThreadSanitizer" >&2
# halt_on_error: the first report fails the run (exit code 66), even where the tests pass.
# second_deadlock_stack: a lock-order report shows where both locks were taken.
# The timeout turns a lock that never lets a waiter go into a failure instead of a stuck job.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
start=$SECONDS
timeout 600 "$build/native_tests"
echo "tsan.sh: no ThreadSanitizer report ($((SECONDS - start)) s of tests)" >&2
