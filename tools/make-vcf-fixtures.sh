#!/bin/sh
# Writes the VCF fixtures of tests/data/vcf from the bundled example (examples/map.dat and
# marker.dat), with plink2 (Debian's plink2 package):
#   marker.dat            the example with each half call (one allele 0) made missing (0 0),
#                         which is what a PLINK fileset and a VCF can hold;
#   herd.bed, .bim, .fam  the same genotypes as a PLINK fileset, allele 1 (A) code 1, allele 2 (G)
#                         code 2, IDs as both family and individual ID;
#   herd.vcf, .vcf.gz, .bcf   plink2 --export vcf id-paste=iid (plain, bgzipped, BCF) with REF
#                         the fileset's allele 1, so ALT, the counted allele, has code 2 as in the
#                         marker file;
#   flipped.vcf           plink2's own choice of REF (allele 2), so the counted allele is the
#                         other one at every locus.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/tests/data/vcf"
mkdir -p "$out"
cd "$out"
python3 - "$root/examples" <<'PY'
import sys
ex = sys.argv[1]
loci = [l.split() for l in open(ex + "/map.dat") if l.strip()]
animals = []
for line in open(ex + "/marker.dat"):
    f = line.split()
    if not f:
        continue
    codes = [int(c) for c in f[1:]]
    for j in range(0, len(codes), 2):
        if codes[j] == 0 or codes[j + 1] == 0:
            codes[j] = codes[j + 1] = 0
    animals.append((f[0], codes))
with open("marker.dat", "w") as m:
    for a, codes in animals:
        m.write(a + " " + " ".join(map(str, codes)) + "\n")
with open("herd.bim", "w") as b:
    for l in loci:
        b.write("%s %s 0 %s A G\n" % (l[1], l[0], l[2]))
with open("herd.fam", "w") as f:
    for a, _ in animals:
        f.write("%s %s 0 0 0 -9\n" % (a, a))
# .bed codes: 00 two of allele 1, 10 one of each, 11 two of allele 2, 01 missing.
two_bits = {(1, 1): 0, (1, 2): 2, (2, 1): 2, (2, 2): 3, (0, 0): 1}
bed = bytearray([0x6C, 0x1B, 0x01])
for j in range(len(loci)):
    byte, used = 0, 0
    for k, (_, codes) in enumerate(animals):
        byte |= two_bits[(codes[2 * j], codes[2 * j + 1])] << (2 * (k % 4))
        used += 1
        if k % 4 == 3:
            bed.append(byte)
            byte, used = 0, 0
    if used:
        bed.append(byte)
open("herd.bed", "wb").write(bytes(bed))
PY
awk '{print $2, $5}' herd.bim > ref.txt
for how in "vcf" "vcf bgz" "bcf"; do
  plink2 --bfile herd --ref-allele force ref.txt 2 1 --export $how id-paste=iid --out herd >/dev/null
done
plink2 --bfile herd --export vcf id-paste=iid --out flipped >/dev/null
rm -f ref.txt ./*.log
