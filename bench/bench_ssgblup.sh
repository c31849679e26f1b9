#!/bin/bash
# A whole relmat run that writes G-inverse alone against one that writes
# tau G-inverse - omega A22-inverse ($OUT_GA22INV) in its place, one that writes both, and one
# that adds H-inverse: wall time, CPU time of each phase line and the peak RSS. The pedigree
# comes from gen_pedigree, the genotypes of its genotyped animals from gen_markers (text files,
# binary results: $OUT_FORMAT 2). G is not fitted to A, so the run with G-inverse alone reads no
# pedigree: the difference is the whole cost of the single-step matrices.
#
#   bench/bench_ssgblup.sh [BUILD_DIR] [LOCI] [gen_pedigree options...]
#
# FIT=1 fits G to A in every run ($AGSCALE 1, $PROP_A_to_G 0.05), as single-step evaluations do:
# then both runs read the pedigree and build A22, and the difference is A-inverse, A22-inverse
# and the files.
#
# Defaults (a reduced size for this machine): 20,000 records (1,000 founders, 19 generations of
# 1,000), 2,000 genotyped among the last 4,000, 10,000 loci. The full size of the benchmark:
#   bench/bench_ssgblup.sh build 50000 --founders 10000 --generations 19 --per-generation 10000 \
#     --genotyped-fraction 0.1 --genotyped-last 40000 --seed 1
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
shift || true
nloci=${1:-10000}
shift || true
gen_args=("$@")
if [ ${#gen_args[@]} -eq 0 ]; then
  gen_args=(--founders 1000 --generations 19 --per-generation 1000 --genotyped-fraction 0.1
            --genotyped-last 4000 --seed 1)
fi

fit_lines=""
if [ "${FIT:-0}" = 1 ]; then
  fit_lines=$'$AGSCALE\n1\n$PROP_A_to_G\n0.05'
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/bench/gen_pedigree" ped.txt ids.txt "${gen_args[@]}"
ngeno=$(wc -l < ids.txt)
"$build/bench/gen_markers" map.dat marker.dat "$ngeno" "$nloci" --ids ids.txt --seed 1 > /dev/null

write_par() {
  cat > par.dat <<PAR
\$PEDIGREEFILE
ped.txt
\$IGMATRIXFILE
iG
\$GA22INVFILE
GA22inv
\$HINVFILE
Hinv.bin
%PARSTART
$fit_lines
\$OUT_FORMAT
2
$1
PAR
}

run() {
  local label=$1 extra=$2
  write_par "$extra"
  local start end
  start=$(date +%s.%N)
  OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-Haswell} /usr/bin/time -v "$build/relmat" \
    > console.txt 2> time.txt || { cat time.txt console.txt | tail -20; exit 1; }
  end=$(date +%s.%N)
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f MiB", $2 / 1024 }' time.txt)
  printf '%-28s wall %7.2f s | peak RSS %s\n' "$label" "$(echo "$end - $start" | bc)" "$rss"
  grep -E "Time used for (calculate inv_G|A22inv|GA22inv|Hinv|Ainv)" console.txt |
    tr -s ' ' | sed 's/^/    /'
}

echo "pedigree: $(wc -l < ped.txt) records, $ngeno genotyped, $nloci loci"
run "G-inverse alone" "\$OUT_IGMATRIX
1"
run "GA22inv in its place" "\$OUT_GA22INV
1"
run "G-inverse and GA22inv" "\$OUT_IGMATRIX
1
\$OUT_GA22INV
1"
run "G-inverse, GA22inv and Hinv" "\$OUT_IGMATRIX
1
\$OUT_GA22INV
1
\$OUT_HINV
1"
