// G: the product, its adjustment towards A, the inversion and the G and inverse files.
//
// allocate_g allocates gmatrix (its allocation line comes before the product's start mark);
// form_g accumulates G = Z Z' from the genotype classes and values left by the marker phase
// (upper triangle by symmetric rank-k updates, then mirrored) and releases them; count_negatives
// sets nneg. adjust_g runs the adjustment steps in place and writes their report records.
// invert_g factorises and inverts gmatrix in place and sets `logdet` (1.0 unless detneed = 1);
// it returns false after writing the failure records (the run then stops with code 16).
// write_g_file and write_inverse_file write the upper triangle keyed by the animal IDs and throw
// Error(kExitOutput) when a file cannot be written completely.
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
