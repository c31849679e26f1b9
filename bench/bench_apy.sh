#!/bin/sh
# APY against the dense inverse of G on a herd with family structure (gen_family_markers): wall
# time and peak memory of both runs, and the correlation of the genomic predictions made with
# each inverse (apy_predictions); then, optionally, APY alone on a herd past the dense limit.
#
#   bench/bench_apy.sh [build-dir] [animals] [loci] [core] [big-animals] [big-loci] [big-core]
#   defaults: build 5000 10000 1000, no big run
#
# The full-size runs of the closing note (hours of CPU on a shared 2-core machine; run alone):
#   bench/bench_apy.sh build 30000 50000 5000
#   bench/bench_apy.sh build 1000 1000 100 100000 50000 10000
# The big run writes G_APY^-1 in float32 ($OUT_FORMAT 1) with a core file of every tenth animal:
# a core chosen by size still costs a column of G per core animal (n x loci look-ups each, 16
# columns to a pass over the genotypes, about 1 in 8 unused) and a factor of n x core doubles,
# 8 GB at 100,000 x 10,000, re-read in part for every core animal.
set -eu
build=$(cd "${1:-build}" && pwd)
n=${2:-5000}
m=${3:-10000}
c=${4:-1000}
big_n=${5:-0}
big_m=${6:-50000}
big_c=${7:-10000}
export OPENBLAS_CORETYPE=Haswell
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

par() {  # name, numeric lines
  printf '$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$IGMATRIXFILE\n%s\n%s%%PARSTART\n' "$1" "$3" \
    >par.dat
  printf '$OUT_IGMATRIX\n1\n$CAL_DET\n1\n$OUT_FORMAT\n1\n%s' "$2" >>par.dat
}
timed() {  # label
  /usr/bin/time -f "$1: %e s wall, %U s user, peak %M KiB" -o time.txt "$build/relmat" >console.txt
  cat time.txt
}

echo "== $n animals x $m loci (1% missing), dense inverse against APY with core $c"
"$build/bench/gen_family_markers" snp.map geno.txt trait.txt "$n" "$m" --missing 0.01
par dense "" ""
timed "dense"
par apy "\$APY_CORE
$c
" ""
timed "APY (core $c)"
grep 'APY' console.txt
"$build/bench/apy_predictions" "$n" trait.txt dense.grm.bin apy
rm -f dense.* apy.* geno.txt

if [ "$big_n" -gt 0 ]; then
  echo "== $big_n animals x $big_m loci (1% missing), APY with a core file of $big_c animals"
  "$build/bench/gen_family_markers" snp.map geno.txt trait.txt "$big_n" "$big_m" --missing 0.01
  step=$((big_n / big_c))
  awk -v s="$step" -v c="$big_c" 'NR % s == 1 && k < c { print $1; k++ }' trait.txt >core.txt
  par big "" '$COREFILE
core.txt
'
  timed "APY (core file of $big_c)"
  grep 'APY' console.txt
fi
