/* Link-time stand-in for libnvidia-ml.so.1 on machines without the driver.
 * Never loaded: the library finds the real driver by its SONAME. */
#include "../nvml_api.h"

/* Gives each NVML function declared in nvml_api.h a body that fails with NVML_ERROR_UNKNOWN and
   leaves its output arguments unwritten. Including that header lets the compiler check every
   definition against the prototype that the sampler's own calls use. No state is kept, so the
   calls may come in any order. */
nvmlReturn_t nvmlInit_v2(void) { return NVML_ERROR_UNKNOWN; }
nvmlReturn_t nvmlShutdown(void) { return NVML_ERROR_UNKNOWN; }
nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char *pciBusId,
                                              nvmlDevice_t *device) {
  (void)pciBusId;
  (void)device;
  return NVML_ERROR_UNKNOWN;
}
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device,
                                     nvmlMemory_t *memory) {
  (void)device;
  (void)memory;
  return NVML_ERROR_UNKNOWN;
}
nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                  unsigned long long lastSeenTimeStamp,
                                  nvmlValueType_t *sampleValType,
                                  unsigned int *sampleCount,
                                  nvmlSample_t *samples) {
  (void)device;
  (void)type;
  (void)lastSeenTimeStamp;
  (void)sampleValType;
  (void)sampleCount;
  (void)samples;
  /* Not NVML_ERROR_NOT_FOUND, which the sampler would take for an idle stream instead of a
     failure. */
  return NVML_ERROR_UNKNOWN;
}
nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid,
                               unsigned int length) {
  (void)device;
  (void)uuid;
  (void)length;
  return NVML_ERROR_UNKNOWN;
}
