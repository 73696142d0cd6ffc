// Counts every operator new of the process, the library's included (the
// program's replacement is the one the whole process binds).
#ifndef GPUSAMPLER_BENCH_ALLOCATION_COUNTER_H
#define GPUSAMPLER_BENCH_ALLOCATION_COUNTER_H

#include <stdint.h>

uint64_t AllocationCount();

#endif
