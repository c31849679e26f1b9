#!/bin/bash
# Unknown parent groups and metafounders, three measurements:
#   1. A*⁻¹ with 50 groups against A⁻¹ without groups, on a 1,000,000-record pedigree
#      ("Time used for Ainv", the CPU time of the section, and the wall time of the run);
#   2. H*⁻¹ with the QP transformation (50 groups) against H⁻¹ without groups, 20,000 genotyped
#      animals ("Time used for Hinv" and the wall time; binary triplets, 3.2 GB each);
#   3. the two estimators of γ on herds drawn from a base of known frequencies, beside the γ of
#      that base, (2/m) Σ (2p - 1)².
#
#   bench/bench_groups.sh [BUILD_DIR] [BENCHMARKS]     (any of 1 2 3, default "1 2 3")
#
# Groups by birth cohort: the unknown parents of each 1/50 of the records in file order form one
# group. The files live in a temporary directory removed at the end. Benchmark 2 holds G and A22⁻¹ of
# 20,000 animals at once (about 7 GB).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
parts=${2:-1 2 3}
threads=${THREADS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-Haswell}

# ped.txt with every unknown parent (0) the group of its record's cohort; groups.txt.
group_cohorts() {
  local records
  records=$(wc -l < ped.txt)
  awk -v per=$(( (records + 49) / 50 )) '{
      g = 9000001 + int((NR - 1) / per)
      if ($2 == 0) $2 = g
      if ($3 == 0) $3 = g
      print
    }' ped.txt > ped_groups.txt
  seq 9000001 9000050 > groups.txt
}

# A few loci, every animal "1 2": the marker phases stay small beside A.
few_loci() {
  awk 'BEGIN { for (i = 1; i <= 20; ++i) print i }' > map.dat
  awk '{ s = $1; for (i = 1; i <= 20; ++i) s = s " 1 2"; print s }' ids.txt > marker.dat
}

# run NAME PEDIGREE FILE-KEYS NUMERIC-KEYS SECTION
run() {
  local name=$1 pedfile=$2 files=$3 keys=$4 section=$5
  printf '$MAPFILE\nmap.dat\n$MARKERFILE\nmarker.dat\n$PEDIGREEFILE\n%s\n%b%%PARSTART\n$MINMAF\n0.0\n%b' \
    "$pedfile" "$files" "$keys" > par.dat
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -v "$build/relmat" --threads "$threads" > console.txt 2> time.txt ||
    { tail -20 time.txt console.txt; exit 1; }
  end=$(date +%s.%N)
  local cpu rss
  cpu=$(grep "Time used for $section = " console.txt | awk '{ print $NF }')
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f MiB", $2 / 1024 }' time.txt)
  printf '%-34s %s CPU %8.2f s | run wall %8.2f s | peak RSS %s\n' "$name" "$section" "$cpu" \
    "$(echo "$end - $start" | bc)" "$rss"
}

if [[ " $parts " == *" 1 "* ]]; then
  "$build/bench/gen_pedigree" ped.txt ids.txt --founders 50000 --generations 19 \
    --per-generation 50000 --genotyped-fraction 0.001 --unknown-dam 0.2 --seed 1
  few_loci
  group_cohorts
  echo "1. A-inverse: $(wc -l < ped.txt) records, 50 groups"
  run "A-inverse without groups" ped.txt "" '$OUT_AINV\n1\n' Ainv
  run "A*-inverse with 50 groups" ped_groups.txt '$GROUPFILE\ngroups.txt\n' '$OUT_AINV\n1\n' Ainv
  rm -f Ainv.txt
fi

if [[ " $parts " == *" 2 "* ]]; then
  "$build/bench/gen_pedigree" ped.txt ids.txt --founders 5000 --generations 19 \
    --per-generation 5000 --genotyped-fraction 0.2 --genotyped-last 40000 --unknown-dam 0.2 \
    --seed 2
  # 2,000 loci of random codes: G of full rank.
  awk 'BEGIN { for (i = 1; i <= 2000; ++i) print i }' > map.dat
  awk 'BEGIN { srand(5) } { s = $1; for (i = 1; i <= 4000; ++i) s = s (rand() < 0.5 ? " 1" : " 2"); print s }' \
    ids.txt > marker.dat
  group_cohorts
  echo "2. H-inverse: $(wc -l < ped.txt) records, $(wc -l < ids.txt) genotyped, 50 groups"
  hkeys='$OUT_HINV\n1\n$OUT_FORMAT\n2\n$AGSCALE\n0\n'
  run "H-inverse without groups" ped.txt "" "$hkeys" Hinv
  run "H*-inverse, QP, 50 groups" ped_groups.txt '$GROUPFILE\ngroups.txt\n' "$hkeys"'$UPG_QP\n1\n' Hinv
  rm -f Hinv.bin
fi

if [[ " $parts " == *" 3 "* ]]; then
  echo "3. gamma of one metafounder: the base's, and the two estimates"
  printf '%-36s %-18s %-18s %-18s\n' "herd" "base" "naive (1)" "moments (2)"
  for herd in "1000 4 1000 5000 50 1" "500 8 500 5000 20 2" "2000 2 2000 10000 100 3"; do
    read -r f g k m s seed <<< "$herd"
    base=$("$build/bench/gen_base_herd" . --founders "$f" --generations "$g" --per-generation "$k" \
      --loci "$m" --sires "$s" --seed "$seed")
    est=()
    for method in 1 2; do
      printf '$MAPFILE\nmap.dat\n$MARKERFILE\nmarker.dat\n$PEDIGREEFILE\nped.txt\n$GROUPFILE\ngroups.txt\n%%PARSTART\n$MINMAF\n0.0\n$FREQMETHOD\n5\n$SCALEMETHOD\n5\n$DIAG_ADD\n0\n$METAFOUNDERS\n1\n$GAMMA_METHOD\n%s\n$OUT_AINV\n1\n' \
        "$method" > par.dat
      "$build/relmat" --threads "$threads" > console.txt 2> err.txt || { tail err.txt; exit 1; }
      est+=("$(awk '/gamma\(1,1\)/ { print $2 }' console.txt)")
    done
    printf '%-36s %-18s %-18s %-18s\n' "$f founders, $g x $k, $m loci, $s sires" "$base" \
      "${est[0]}" "${est[1]}"
  done
fi
