// Our own declarations of the few CUDA driver calls the sampler makes.
#ifndef GPUSAMPLER_VENDOR_CUDA_API_H
#define GPUSAMPLER_VENDOR_CUDA_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CUresult;
typedef int CUdevice;

enum { CUDA_SUCCESS = 0 };

// The driver writes at most this many bytes, terminator included.
enum { CUDA_PCI_BUS_ID_LENGTH = 96 };

CUresult cuInit(unsigned int flags);
CUresult cuDeviceGetCount(int *count);
CUresult cuDeviceGet(CUdevice *device, int ordinal);
CUresult cuDeviceGetPCIBusId(char *pciBusId, int len, CUdevice dev);

#ifdef __cplusplus
}
#endif

#endif
