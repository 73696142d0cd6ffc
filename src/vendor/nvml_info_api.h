// Our own declarations of the NVML calls beyond the library's: the ones
// other hosts of the driver make (NVIDIA's Python binding, the monitor's
// info metrics, a check of why no device was found). The library makes none
// of them; the simulator answers them.
#ifndef GPUSAMPLER_VENDOR_NVML_INFO_API_H
#define GPUSAMPLER_VENDOR_NVML_INFO_API_H

#include "nvml_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  NVML_ERROR_NO_PERMISSION = 4,
  NVML_ERROR_ALREADY_INITIALIZED = 5,
  NVML_ERROR_INSUFFICIENT_SIZE = 7,
  NVML_ERROR_DRIVER_NOT_LOADED = 9,
  NVML_ERROR_LIBRARY_NOT_FOUND = 12,
  NVML_ERROR_FUNCTION_NOT_FOUND = 13
};

// Room, terminator included, that NVML asks for each text.
enum {
  NVML_DEVICE_NAME_BUFFER_SIZE = 64,
  NVML_DEVICE_NAME_V2_BUFFER_SIZE = 96,
  NVML_DEVICE_UUID_BUFFER_SIZE = 80,
  NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE = 80,
  NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE = 32,
  NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE = 16
};

// 68 bytes. pciDeviceId holds the device id in its high 16 bits and the
// vendor id (0x10de) in its low ones; busId is NVML's own form, with an
// eight-digit domain, busIdLegacy the older four-digit one.
typedef struct nvmlPciInfo_st {
  char busIdLegacy[NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pciDeviceId;
  unsigned int pciSubSystemId;
  char busId[NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE];
} nvmlPciInfo_t;

nvmlReturn_t nvmlInitWithFlags(unsigned int flags);
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *deviceCount);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                           nvmlDevice_t *device);
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name,
                               unsigned int length);
nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci);
nvmlReturn_t nvmlSystemGetDriverVersion(char *version, unsigned int length);
const char *nvmlErrorString(nvmlReturn_t result);

#ifdef __cplusplus
}

static_assert(sizeof(nvmlPciInfo_t) == 68, "nvmlPciInfo_t is 68 bytes");
#endif

#endif
