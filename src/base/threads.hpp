// The thread budget of the run: how many threads may be busy at once, shared by BLAS and by the
// threads relmat starts itself (the result-file formatters).
//
// thread_budget() is the value given to set_thread_budget() when one was given; otherwise
// OPENBLAS_NUM_THREADS when it is set to a positive integer; otherwise the number of CPUs in the
// process's affinity mask; never less than 1. set_thread_budget(n) with n >= 1 overrides it for
// the rest of the process and applies it to OpenBLAS as well, so that BLAS and file writing keep
// to the same number; n <= 0 drops the override (OpenBLAS keeps what it was given). Neither
// prints nor throws.
#pragma once

namespace relmat {

int thread_budget();
void set_thread_budget(int n);

}  // namespace relmat
