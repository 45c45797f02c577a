#pragma once
// Processor limit of the process and the worker-thread figure derived from it.
//
// The command line applies the configured `cpu_limit` once, on the main thread
// before any other thread starts (threads inherit the affinity), and thread
// pools size themselves with WorkerThreads().

#include "utils/result.h"

namespace ferrow::utils {

// Processors this process may run on (its affinity mask; at least 1).
int AvailableCpus();

// Restricts the calling thread, and every thread and child it starts later, to
// the first `n` processors of its current affinity mask, and sets
// WorkerThreads() to n. Fails for n < 1.
Status LimitCpus(int n);

// Threads a pool should use for processor-bound work: AvailableCpus() at
// start, the limit once LimitCpus succeeded.
int WorkerThreads();

}  // namespace ferrow::utils
