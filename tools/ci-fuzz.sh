#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time from
# its seed corpus under fuzz/corpus/. Fails on any crash, leak, timeout, out-of-memory or
# sanitizer report; the input that caused it is printed (base64) and kept under $FUZZ_WORK.
# Each target's rate (inputs a second, from libFuzzer's final count of executed inputs) is
# printed after it and in the summary at the end.
#   FUZZ_SECONDS   seconds per target (default 40)
#   FUZZ_TARGETS   targets to run (default: all)
#   FUZZ_BUILD     build directory (default build-fuzz)
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
seconds="${FUZZ_SECONDS:-40}"
targets="${FUZZ_TARGETS:-reader params run_marker run_pedigree plink}"
build="${FUZZ_BUILD:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRELMAT_FUZZ=ON -DRELMAT_TESTS=OFF -DRELMAT_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)

work="${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/relmat-fuzz.XXXXXX")}"
mkdir -p "$work"
# The targets write their small input and result files for every input: in RAM when there is a
# RAM file system, removed at the end whatever happens.
scratch="$(mktemp -d /dev/shm/relmat-fuzz-scratch.XXXXXX 2>/dev/null || mktemp -d "$work/scratch.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# One BLAS thread: the runs are tiny, and libFuzzer's leak check wants a quiet process.
export OPENBLAS_NUM_THREADS=1 OPENBLAS_CORETYPE="${OPENBLAS_CORETYPE:-Haswell}"
export ASAN_OPTIONS="handle_abort=1:detect_leaks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=""
passed=0
rates=""
for t in $targets; do
  case "$t" in
    reader | params | plink) max_len=4096 ;;
    *) max_len=8192 ;;
  esac
  # New inputs go to a scratch corpus, so the seeds in the repository stay as they are.
  mkdir -p "$work/$t/corpus" "$scratch/$t"
  echo "== fuzz_$t: ${seconds}s, -max_len=$max_len"
  start=$(date +%s)
  ok=1
  TMPDIR="$scratch/$t" "$build/fuzz/fuzz_$t" "$work/$t/corpus" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$work/$t/" -print_final_stats=1 >"$work/$t/log" 2>&1 || ok=0
  took=$(($(date +%s) - start))
  # libFuzzer prints its final stats after a fault too.
  runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$work/$t/log")
  rate=$(awk -v r="${runs:-0}" -v s="$took" 'BEGIN {printf "%.1f", (s > 0 ? r / s : r)}')
  rates="$rates fuzz_$t=$rate/s"
  if [ "$ok" = 1 ]; then
    echo "   ok in ${took}s: ${runs:-?} runs, $rate inputs/s"
    passed=$((passed + 1))
  else
    failed="$failed $t"
    echo "   FAILED after ${took}s (${runs:-?} runs, $rate inputs/s); the end of its log:"
    tail -n 60 "$work/$t/log"
    for a in "$work/$t"/crash-* "$work/$t"/leak-* "$work/$t"/timeout-* "$work/$t"/oom-*; do
      [ -f "$a" ] || continue
      echo "   input $(basename "$a") (base64):"
      base64 "$a" | head -c 20000
      echo
    done
  fi
  rm -rf "${scratch:?}/$t"
done
echo "fuzz rates (inputs a second):$rates"
nfailed=$(echo $failed | wc -w)
if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed (inputs kept under $work)"
  echo "fuzz: $passed passed, $nfailed failed"
  exit 1
fi
[ -n "${FUZZ_WORK:-}" ] || rm -rf "$work"
echo "fuzz: $passed passed, 0 failed"
