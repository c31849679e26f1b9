#!/bin/sh
# Peak memory and wall time of the G-only job against plink2 on one PLINK fileset, both at the
# same thread count, alternated round by round: relmat .bed -> float32 G ($OUT_FORMAT 1), and
# plink2 --make-rel cov triangle bin4 (on a sorted .pgen made once beforehand, which plink2 needs
# for a .bim whose chromosomes come split; its chromosome set is $CHR_SET, 29 by default).
#
#   bench/bench_peak.sh [build-dir [fileset-prefix [threads [rounds]]]]
#       defaults: build /work/benchdata/herd 2 3
#
# Prints every run's wall seconds and peak (maximum resident set of /usr/bin/time, MiB), then the
# medians. plink2 is left out when it is not installed. The machine is shared: compare medians
# of one call.
set -eu
build=$(cd "${1:-build}" && pwd)
prefix=${2:-/work/benchdata/herd}
threads=${3:-2}
rounds=${4:-3}
chrset=${CHR_SET:-29}
export OPENBLAS_CORETYPE=Haswell

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/par.dat" <<EOF
\$PLINKFILE
'$prefix'
\$GMATRIXFILE
G
%PARSTART
\$OUT_GMATRIX
1
\$OUT_FORMAT
1
EOF

plink2=$(command -v plink2 || true)
if [ -n "$plink2" ]; then
  "$plink2" --bfile "$prefix" --chr-set "$chrset" --sort-vars --make-pgen --threads "$threads" \
    --out "$work/sorted" >"$work/sort.log" 2>&1
fi

# One timed run: "<wall s> <peak MiB>" on standard output.
timed() {
  /usr/bin/time -v "$@" >"$work/run.out" 2>"$work/time.txt"
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                                          for (i = 1; i <= n; ++i) s = s * 60 + t[i]; wall = s }
              /Maximum resident set size/ { peak = $2 / 1024 }
              END { printf "%.2f %.1f\n", wall, peak }' "$work/time.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/relmat.txt"
: >"$work/plink2.txt"
r=1
while [ "$r" -le "$rounds" ]; do
  rm -f "$work"/G.*
  line=$(cd "$work" && timed "$build/relmat" par.dat --threads "$threads")
  echo "relmat  round $r: $line (s, MiB)"
  echo "$line" >>"$work/relmat.txt"
  if [ -n "$plink2" ]; then
    line=$(timed "$plink2" --pfile "$work/sorted" --chr-set "$chrset" \
      --make-rel cov triangle bin4 --threads "$threads" --out "$work/rel")
    echo "plink2  round $r: $line (s, MiB)"
    echo "$line" >>"$work/plink2.txt"
  fi
  r=$((r + 1))
done

for who in relmat plink2; do
  [ -s "$work/$who.txt" ] || continue
  wall=$(cut -d' ' -f1 "$work/$who.txt" | median)
  peak=$(cut -d' ' -f2 "$work/$who.txt" | median)
  echo "$who median: wall $wall s, peak $peak MiB"
done
