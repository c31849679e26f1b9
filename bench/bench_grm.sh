#!/bin/sh
# Speed of the G product (against one bare dsyrk) and of the G file, then the product's block
# size swept on a shorter run (the cost of a block boundary does not depend on the locus count).
#
#   bench/bench_grm.sh [build-dir]        default build-dir: build
#
# The machine is shared: compare the ratios printed by one run, not absolute times.
set -eu
build=${1:-build}
bench="$build/bench/bench_grm"
export OPENBLAS_CORETYPE=Haswell

echo "== 5000 animals x 50000 loci, the module's block"
"$bench" 5000 50000 0 2

echo "== block sweep, 5000 animals x 8192 loci"
for block in 128 256 512 1024 2048 4096; do
  printf 'block %5d: ' "$block"
  "$bench" 5000 8192 "$block" 3 product | grep '^best'
done
