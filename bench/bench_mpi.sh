#!/bin/sh
# relmat-mpi against relmat on one generated herd with the inverse (formed, not written): the
# wall time and the peak resident memory of every process, at P = 1, 2 and 4 processes.
#
#   bench/bench_mpi.sh [build-dir] [animals] [loci] [process counts] [source]
#   defaults: build 8000 20000 "1 2 4" text
#
# source "plink" reads the same genotypes from a PLINK fileset ($PLINKFILE) instead of the map
# and marker files.
#
# On a small machine the processes are oversubscribed (more processes than cores): compare the
# memory, which does not depend on it, and take the times as an upper bound.
set -eu
build=$(cd "${1:-build}" && pwd)
n=${2:-8000}
m=${3:-20000}
counts=${4:-1 2 4}
source=${5:-text}
export OPENBLAS_CORETYPE=Haswell
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/gen_markers" "$dir/snp.map" "$dir/geno.txt" "$n" "$m" --plink "$dir/herd" >/dev/null
if [ "$source" = plink ]; then
  printf '$PLINKFILE\nherd\n' >"$dir/par.dat"
  rm "$dir/snp.map" "$dir/geno.txt"
else
  printf '$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n' >"$dir/par.dat"
  rm "$dir/herd.bed" "$dir/herd.bim" "$dir/herd.fam"
fi
cat >>"$dir/par.dat" <<PAR
%PARSTART
\$OUT_IGMATRIX
2
\$CAL_DET
1
PAR
cd "$dir"
echo "== $n animals x $m loci ($source), G and its inverse"
/usr/bin/time -f "relmat (OpenBLAS threads: default): %e s wall, peak %M KiB" -o peak.relmat \
  "$build/relmat" >console
cat peak.relmat
grep "Time used" console
relmat_peak=$(sed -n 's/.*peak \([0-9]*\) KiB/\1/p' peak.relmat)
one_peak=
for p in $counts; do
  echo "-- relmat-mpi, $p processes (one OpenBLAS thread each)"
  start=$(date +%s.%N)
  OPENBLAS_NUM_THREADS=1 mpirun -q -np "$p" --oversubscribe --allow-run-as-root \
    sh -c '/usr/bin/time -f "rank $OMPI_COMM_WORLD_RANK: %e s wall, peak %M KiB" -o peak.$OMPI_COMM_WORLD_RANK "$0"' \
    "$build/relmat-mpi" >console
  grep "Time used" console  # CPU seconds of the first process
  end=$(date +%s.%N)
  cat peak.[0-9]*
  largest=$(cat peak.[0-9]* | sed -n 's/.*peak \([0-9]*\) KiB/\1/p' | sort -n | tail -1)
  rm -f peak.[0-9]*
  [ -n "$one_peak" ] || one_peak=$largest
  echo "wall time of the run: $(echo "$end - $start" | bc) s"
  echo "largest process peak: $largest KiB; against relmat $(echo "scale=3; $largest / $relmat_peak" | bc)," \
    "against the first count's run $(echo "scale=3; $largest / $one_peak" | bc)"
done
