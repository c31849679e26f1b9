#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time from
# its seed corpus under fuzz/corpus/. Fails on any crash, leak, timeout, out-of-memory or
# sanitizer report; the input that caused it is printed (base64) and kept under $FUZZ_WORK.
#   FUZZ_SECONDS   seconds per target (default 50)
#   FUZZ_TARGETS   targets to run (default: all)
#   FUZZ_BUILD     build directory (default build-fuzz)
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
seconds="${FUZZ_SECONDS:-50}"
targets="${FUZZ_TARGETS:-reader params run_marker run_pedigree}"
build="${FUZZ_BUILD:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRELMAT_FUZZ=ON -DRELMAT_TESTS=OFF -DRELMAT_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)

work="${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/relmat-fuzz.XXXXXX")}"
mkdir -p "$work"
# One BLAS thread: the runs are tiny, and libFuzzer's leak check wants a quiet process.
export OPENBLAS_NUM_THREADS=1 OPENBLAS_CORETYPE="${OPENBLAS_CORETYPE:-Haswell}"
export ASAN_OPTIONS="handle_abort=1:detect_leaks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=""
passed=0
for t in $targets; do
  case "$t" in
    reader | params) max_len=4096 ;;
    *) max_len=8192 ;;
  esac
  # New inputs go to a scratch corpus, so the seeds in the repository stay as they are.
  mkdir -p "$work/$t/corpus" "$work/$t/scratch"
  echo "== fuzz_$t: ${seconds}s, -max_len=$max_len"
  start=$(date +%s)
  if TMPDIR="$work/$t/scratch" "$build/fuzz/fuzz_$t" "$work/$t/corpus" "$root/fuzz/corpus/$t" \
      -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$work/$t/" -print_final_stats=1 >"$work/$t/log" 2>&1; then
    echo "   ok in $(( $(date +%s) - start ))s: $(grep -E '^stat::number_of_executed_units' "$work/$t/log" | awk '{print $2}') runs"
    passed=$((passed + 1))
  else
    failed="$failed $t"
    echo "   FAILED after $(( $(date +%s) - start ))s; the end of its log:"
    tail -n 60 "$work/$t/log"
    for a in "$work/$t"/crash-* "$work/$t"/leak-* "$work/$t"/timeout-* "$work/$t"/oom-*; do
      [ -f "$a" ] || continue
      echo "   input $(basename "$a") (base64):"
      base64 "$a" | head -c 20000
      echo
    done
  fi
  rm -rf "$work/$t/scratch"
done
nfailed=$(echo $failed | wc -w)
if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed (inputs kept under $work)"
  echo "fuzz: $passed passed, $nfailed failed"
  exit 1
fi
[ -n "${FUZZ_WORK:-}" ] || rm -rf "$work"
echo "fuzz: $passed passed, 0 failed"
