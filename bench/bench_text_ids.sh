#!/bin/bash
# Text IDs ($TEXT_IDS 1) against integer IDs on the same data: the same run with every ID
# rewritten as text ("HOLUSAM" and 12 digits, zero-padded). Runs alternate integer / text,
# REPEATS times each, and the median wall and CPU (user + system) times and their ratios are
# printed (on a shared machine the CPU time is the steadier of the two):
#   - end to end, genotypes to G: the text marker file and the PLINK fileset of DATA_DIR
#     (marker.dat and herd.bed/.bim/.fam, 5,000 x 50,000 in /work/benchdata);
#   - A-inverse of a generated pedigree of PED_RECORDS records (gen_pedigree), 1,000 genotyped
#     animals at 20 loci beside it.
#
#   bench/bench_text_ids.sh [BUILD_DIR] [DATA_DIR]
#   env: REPEATS (3), THREADS (4), PED_RECORDS (1000000), SKIP_GENOTYPES=1, SKIP_PEDIGREE=1
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
data=$(cd "${2:-/work/benchdata}" && pwd)
repeats=${REPEATS:-3}
threads=${THREADS:-4}
records=${PED_RECORDS:-1000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-Haswell}

# The awk program that rewrites an integer ID field as text (0 stays the unknown parent).
text_id='function t(v) { return v == "0" ? v : sprintf("HOLUSAM%012d", v) }'

# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# run DIR: "wall cpu" seconds of relmat in DIR (status 0 required).
run() {
  (cd "$1" && /usr/bin/time -f '%e %U %S' -o time.txt "$build/relmat" --threads "$threads" \
    par.dat > console.txt 2> err.txt) || { tail -5 "$1/err.txt"; exit 1; }
  awk '{ print $1, $2 + $3 }' "$1/time.txt"
}

# compare NAME INT_DIR TEXT_DIR: alternating runs, medians and the ratios.
compare() {
  local ti=() tt=()
  for ((r = 0; r < repeats; ++r)); do
    ti+=("$(run "$2")")
    tt+=("$(run "$3")")
  done
  local wi wt ci ct
  wi=$(printf '%s\n' "${ti[@]}" | cut -d' ' -f1 | median)
  wt=$(printf '%s\n' "${tt[@]}" | cut -d' ' -f1 | median)
  ci=$(printf '%s\n' "${ti[@]}" | cut -d' ' -f2 | median)
  ct=$(printf '%s\n' "${tt[@]}" | cut -d' ' -f2 | median)
  printf '%-30s wall: integer %6.2f s, text %6.2f s, ratio %.3f | CPU: %6.2f s, %6.2f s, ratio %.3f\n' \
    "$1" "$wi" "$wt" "$(echo "$wt / $wi" | bc -l)" "$ci" "$ct" "$(echo "$ct / $ci" | bc -l)"
}

if [ "${SKIP_GENOTYPES:-0}" != 1 ]; then
  mkdir -p "$work/txt_int" "$work/txt_text" "$work/bed_int" "$work/bed_text"
  awk "$text_id"'{ $1 = t($1); print }' "$data/marker.dat" > "$work/marker_text.dat"
  awk "$text_id"'{ $2 = t($2); print }' "$data/herd.fam" > "$work/herd_text.fam"
  ln -s "$data/herd.bed" "$work/herd_text.bed"
  ln -s "$data/herd.bim" "$work/herd_text.bim"
  for kind in int text; do
    marker="$data/marker.dat"
    herd="$data/herd"
    extra=""
    if [ $kind = text ]; then
      marker="$work/marker_text.dat"
      herd="$work/herd_text"
      extra=$'$TEXT_IDS\n1'
    fi
    printf '$MAPFILE\n%s\n$MARKERFILE\n%s\n$GMATRIXFILE\nG.txt\n%%PARSTART\n$OUT_GMATRIX\n1\n%s\n' \
      "'$data/map.dat'" "'$marker'" "$extra" > "$work/txt_$kind/par.dat"
    printf '$PLINKFILE\n%s\n$GMATRIXFILE\nG\n%%PARSTART\n$OUT_GMATRIX\n1\n$OUT_FORMAT\n1\n%s\n' \
      "'$herd'" "$extra" > "$work/bed_$kind/par.dat"
  done
  compare "marker.dat -> text G" "$work/txt_int" "$work/txt_text"
  compare ".bed -> float32 G" "$work/bed_int" "$work/bed_text"
  rm -f "$work/marker_text.dat"
fi

if [ "${SKIP_PEDIGREE:-0}" != 1 ]; then
  mkdir -p "$work/ped_int" "$work/ped_text"
  per=10000
  "$build/bench/gen_pedigree" "$work/ped_int/ped.txt" "$work/ids.txt" --founders $per \
    --generations $((records / per - 1)) --per-generation $per \
    --genotyped-fraction "$(echo "1000 / $records" | bc -l)" --genotyped-last 50000 --seed 1
  awk "$text_id"'{ print t($1), t($2), t($3) }' "$work/ped_int/ped.txt" > "$work/ped_text/ped.txt"
  awk 'BEGIN { for (i = 1; i <= 20; ++i) print i }' > "$work/map.dat"
  awk '{ s = $1; for (i = 1; i <= 20; ++i) s = s " 1 2"; print s }' "$work/ids.txt" \
    > "$work/ped_int/marker.dat"
  awk "$text_id"'{ $1 = t($1); print }' "$work/ped_int/marker.dat" > "$work/ped_text/marker.dat"
  for kind in int text; do
    extra=""
    [ $kind = text ] && extra=$'$TEXT_IDS\n1'
    printf '$MAPFILE\n%s\n$MARKERFILE\nmarker.dat\n$PEDIGREEFILE\nped.txt\n%%PARSTART\n$MINMAF\n0.0\n$OUT_AINV\n1\n%s\n' \
      "'$work/map.dat'" "$extra" > "$work/ped_$kind/par.dat"
  done
  compare "A-inverse, $records records" "$work/ped_int" "$work/ped_text"
fi
