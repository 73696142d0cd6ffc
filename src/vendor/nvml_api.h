// Our own declarations of the few NVML calls the sampler makes.
#ifndef GPUSAMPLER_VENDOR_NVML_API_H
#define GPUSAMPLER_VENDOR_NVML_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C interface through which the sampler reaches NVML: after init, a PCI bus id gives
// a device handle, which the memory, sample and UUID queries then take. Calls return a status and
// pass data back through pointers. The driver fills these structs itself, so their layouts must
// match its own.
typedef int32_t nvmlReturn_t;
typedef struct nvmlDevice_st *nvmlDevice_t;
typedef int32_t nvmlSamplingType_t;
typedef int32_t nvmlValueType_t;

enum {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_NOT_FOUND = 6,
  NVML_ERROR_GPU_IS_LOST = 15,
  NVML_ERROR_UNKNOWN = 999
};

enum { NVML_GPU_UTILIZATION_SAMPLES = 1, NVML_DEC_UTILIZATION_SAMPLES = 4 };

// Room, terminator included, that NVML asks for a UUID of any form.
enum { NVML_DEVICE_UUID_V2_BUFFER_SIZE = 96 };

// 8 bytes; `unsigned long` is left out on purpose: its width differs
// between Windows and Linux.
typedef union nvmlValue_st {
  double dVal;
  int siVal;
  unsigned int uiVal;
  unsigned long long ullVal;
  long long sllVal;
  unsigned short usVal;
} nvmlValue_t;

typedef struct nvmlSample_st {
  unsigned long long timeStamp;
  nvmlValue_t sampleValue;
} nvmlSample_t;

// Field order matters as much as size: with `free` and `used` swapped, the 24-byte check would
// still pass but the memory share would be wrong.
typedef struct nvmlMemory_st {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
} nvmlMemory_t;

nvmlReturn_t nvmlInit_v2(void);
nvmlReturn_t nvmlShutdown(void);
nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char *pciBusId,
                                              nvmlDevice_t *device);
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory);
// With a null `samples` this only sizes; otherwise `sampleCount` carries the buffer's capacity in
// and the records written out.
nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                  unsigned long long lastSeenTimeStamp,
                                  nvmlValueType_t *sampleValType,
                                  unsigned int *sampleCount,
                                  nvmlSample_t *samples);
nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid,
                               unsigned int length);

#ifdef __cplusplus
}

static_assert(sizeof(nvmlValue_t) == 8, "nvmlValue_t is 8 bytes");
static_assert(sizeof(nvmlSample_t) == 16, "nvmlSample_t is 16 bytes");
static_assert(sizeof(nvmlMemory_t) == 24, "nvmlMemory_t is 24 bytes");
#endif

#endif
