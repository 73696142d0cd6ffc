// The bus-id text that the stand-in NVML modules read, as NVML's lookup
// reads it: the test fakes and the simulator find a device by its address,
// whatever form the text takes.
#ifndef GPUSAMPLER_SIM_BUS_ID_H
#define GPUSAMPLER_SIM_BUS_ID_H

#include <stdint.h>

namespace sim {

// A PCI bus address as NVML's lookup reads it from text.
struct BusAddress {
  uint32_t domain;
  uint32_t bus;
  uint32_t device;
  uint32_t function;
};

// NVML's documented forms: "%x:%x:%x.%x" (domain:bus:device.function),
// "%x:%x:%x" (function 0) and "%x:%x.%x" (domain 0), hex digits of either
// case and any width up to 32 bits. False for any other text.
bool ParseBusId(const char *text, BusAddress *address);
bool SameBusAddress(const BusAddress &a, const BusAddress &b);

}  // namespace sim

#endif
