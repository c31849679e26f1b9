#!/bin/sh
# Builds relmat and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in their own
# build directory and runs the whole test suite there. The end-to-end tests run the sanitized
# binary, so a report in it (or a leak at its exit) changes its exit status and fails the test.
#   SANITIZE_BUILD  build directory (default build-asan)
set -eu
cd "$(dirname "$0")/.."
build="${SANITIZE_BUILD:-build-asan}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELMAT_SANITIZE=ON \
  -DRELMAT_BENCH=OFF >/dev/null
cmake --build "$build" -j2
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
OPENBLAS_CORETYPE="${OPENBLAS_CORETYPE:-Haswell}" ctest --test-dir "$build" --output-on-failure -j2
