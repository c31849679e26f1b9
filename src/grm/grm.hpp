// G: the product, its adjustment towards A, the inversion and the G and inverse files.
//
// allocate_g allocates gmatrix (its allocation line comes before the product's start mark);
// form_g accumulates G = Z Z' from the genotype classes and values left by the marker phase
// (upper triangle by symmetric rank-k updates over blocks of loci, then mirrored) and releases
// xclass, xvalue and mfreq; Z itself is never held. count_negatives sets nneg. adjust_g runs the adjustment steps in place, in storage order, and writes their
// report records; with agscale = 2 it reads the base block of G in place through the animals
// marked idnumcode = 0, which must be the nbase_found animals amatbase was sized by (a
// mismatch throws Error(kExitInput)).
// invert_g factorises and inverts gmatrix in place and sets `logdet` (1.0 unless detneed = 1);
// it returns false after writing the failure records (the run then stops with code 16).
// write_g_file and write_inverse_file write the upper triangle keyed by the animal IDs, reading
// row i as column i from the diagonal down: gmatrix must be exactly symmetric, as it is after
// form_g and invert_g and stays through adjust_g when amat11 is. They throw Error(kExitOutput)
// naming the file when it cannot be written completely. Nothing here prints on success except
// adjust_g and the log-determinant record of invert_g.
#pragma once

#include <ostream>

#include "run/genomevar.hpp"
#include "run/record.hpp"

namespace relmat {

void allocate_g(genomevar& g, RecordWriter& console);
void form_g(genomevar& g);
void count_negatives(genomevar& g);
void adjust_g(genomevar& g, RecordWriter& console);
bool invert_g(genomevar& g, RecordWriter& console, double& logdet);
void write_g_file(const genomevar& g);
void write_inverse_file(const genomevar& g, double logdet);

}  // namespace relmat
