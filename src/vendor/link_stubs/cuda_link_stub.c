/* Link-time stand-in for libcuda.so.1 on machines without the driver.
 * Never loaded: the library finds the real driver by its SONAME. */
#include "../cuda_api.h"

CUresult cuInit(unsigned int flags) {
  (void)flags;
  return 999;
}
CUresult cuDeviceGetCount(int *count) {
  (void)count;
  return 999;
}
CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  (void)device;
  (void)ordinal;
  return 999;
}
CUresult cuDeviceGetPCIBusId(char *pciBusId, int len, CUdevice dev) {
  (void)pciBusId;
  (void)len;
  (void)dev;
  return 999;
}
