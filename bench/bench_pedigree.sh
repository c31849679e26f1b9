#!/bin/bash
# The pedigree phase of relmat on a synthetic pedigree, with the A file (out_a = 1: A over the
# whole pedigree) and without it (out_a = 0, p_amatrix 0.01: A over the genotyped animals and
# their ancestors only). Prints the "Time used for A-matrix" line, the wall time and the peak RSS
# of each run.
#
#   bench/bench_pedigree.sh [BUILD_DIR] [gen_pedigree options...]
#
# BUILD_DIR defaults to ./build; the default pedigree is 1,000 founders and 19 generations of
# 1,000 (20,000 records) with 5,000 genotyped animals among the last 10,000 records. The files
# live in a temporary directory that is removed at the end (the A file alone is 6·npdg² bytes).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
shift || true
gen_args=("$@")
if [ ${#gen_args[@]} -eq 0 ]; then
  gen_args=(--founders 1000 --generations 19 --per-generation 1000 --genotyped-fraction 0.25
            --genotyped-last 10000 --seed 1)
fi
nloci=20

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/bench/gen_pedigree" ped.txt ids.txt "${gen_args[@]}"
# A few loci, every animal "1 2": the marker phases stay small beside A.
awk -v n=$nloci 'BEGIN { for (i = 1; i <= n; ++i) print i }' > map.dat
awk -v n=$nloci '{ s = $1; for (i = 1; i <= n; ++i) s = s " 1 2"; print s }' ids.txt > marker.dat

write_par() {
  cat > par.dat <<EOF
\$MAPFILE
map.dat
\$MARKERFILE
marker.dat
\$PEDIGREEFILE
ped.txt
\$AMATRIXFILE
A.txt
%PARSTART
\$MINMAF
0.0
\$PROP_A_to_G
$2
\$OUT_AMATRIX
$1
EOF
}

run() {
  local out_a=$1 p=$2
  write_par "$out_a" "$p"
  rm -f A.txt
  local start end
  start=$(date +%s.%N)
  OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-Haswell} /usr/bin/time -v "$build/relmat" \
    > console.txt 2> time.txt || { cat time.txt console.txt | tail -20; exit 1; }
  end=$(date +%s.%N)
  local line rss
  line=$(grep "Time used for A-matrix" console.txt | tr -s ' ')
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f MiB", $2 / 1024 }' time.txt)
  printf 'out_a = %s, p_amatrix = %s:%s| wall %.2f s | peak RSS %s' \
    "$out_a" "$p" "$line" "$(echo "$end - $start" | bc)" "$rss"
  if [ -f A.txt ]; then printf ' | A file %s bytes' "$(stat -c %s A.txt)"; fi
  printf '\n'
}

npdg=$(wc -l < ped.txt)
ngeno=$(wc -l < ids.txt)
echo "pedigree: $npdg records, $ngeno genotyped"
run 1 0.01
run 0 0.01
