// The public header beside X11's macros, compiled as C++.
#include "x11_macros.h"

#include "gpusampler.h"

// Compiling is the whole test: gpusampler.h must leave the Success macro at 0 and keep its own
// result codes' values and 32-bit size.
static_assert(Success == 0, "the host's own macro is left alone");
static_assert(SAMPLER_SUCCESS == 0 && SAMPLER_UNKNOWN_CUDA_DEVICE == 1 &&
                  SAMPLER_NVML_UNINITIALIZED == 2 &&
                  SAMPLER_NVML_DEVICE_NOT_FOUND == 3 && SAMPLER_FAILURE == 4 &&
                  SAMPLER_METRIC_NOT_SUPPORTED == 5,
              "the codes keep their values");
static_assert(sizeof(SamplerResult) == 4, "codes are 32-bit");
