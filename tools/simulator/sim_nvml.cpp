// Simulated NVML module (libnvidia-ml.so.1 / nvml.dll). Samples are made
// lazily: each call brings the rings up to the clock, then the shared ring
// serves the read as the real driver does. No threads, no timers.
#include <string.h>

#include <mutex>

#include "sample_ring.h"
#include "sim_machine.h"

namespace {

using sim::RingSample;
using sim::SampleRing;

struct SimStream {
  bool supported = true;
  SampleRing ring{sim::kRingCapacity};
  uint64_t nextSample = 0;  // number of the next sample to consider
};

struct SimDevice {
  int ordinal = 0;
  bool lost = false;
  bool decoderReadFails = false;
  char busId[32] = {};
  SimStream gpu;
  SimStream decoder;
};

struct NvmlSim {
  std::mutex mutex;
  int32_t references = 0;
  int deviceCount = 0;
  sim::Clock clock;
  uint64_t periodUs = sim::kDefaultPeriodUs;
  SimDevice devices[sim::kMaxDevices];
};

NvmlSim &State() {
  static NvmlSim state;
  return state;
}

bool BuildMachine(NvmlSim &s) {
  sim::Settings settings;
  if (!sim::CheckedSettings(&settings)) return false;
  s.clock.Configure(settings);
  s.periodUs = settings.periodUs;
  s.deviceCount = settings.deviceCount;
  for (int i = 0; i < s.deviceCount; ++i) {
    SimDevice &device = s.devices[i];
    device = SimDevice();
    device.ordinal = i;
    device.lost = settings.lost[i];
    device.decoderReadFails = settings.decoderReadFails[i];
    device.decoder.supported = !settings.noDecoder[i];
    sim::FormatBusId(i, device.busId, sizeof device.busId);
  }
  return true;
}

SimDevice *DeviceOf(NvmlSim &s, nvmlDevice_t handle) {
  SimDevice *device = reinterpret_cast<SimDevice *>(handle);
  if (device < s.devices || device >= s.devices + s.deviceCount) return nullptr;
  return device;
}

// Adds the samples taken up to now; after a long pause only the newest that
// the ring can hold.
void BringUpToDate(SimStream &stream, int ordinal, nvmlSamplingType_t type,
                   uint64_t nowUs, uint64_t periodUs) {
  uint64_t end = nowUs / periodUs + 1;
  uint64_t first = stream.nextSample;
  if (end - first > sim::kRingCapacity) first = end - sim::kRingCapacity;
  for (uint64_t k = first; k < end; ++k) {
    uint32_t value = 0;
    bool taken = type == NVML_GPU_UTILIZATION_SAMPLES
                     ? sim::GpuSampleAt(ordinal, k, &value)
                     : sim::DecoderSampleAt(ordinal, k, &value);
    if (taken) stream.ring.Push(RingSample{k * periodUs, value});
  }
  stream.nextSample = end;
}

// The answer every call on a device handle starts with.
nvmlReturn_t CheckHandle(NvmlSim &s, nvmlDevice_t handle, SimDevice **device) {
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  *device = DeviceOf(s, handle);
  if (*device == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if ((*device)->lost) return NVML_ERROR_GPU_IS_LOST;
  return NVML_SUCCESS;
}

}  // namespace

extern "C" {

SIM_EXPORT nvmlReturn_t nvmlInit_v2(void) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.references == 0 && !BuildMachine(s)) return NVML_ERROR_UNKNOWN;
  ++s.references;
  return NVML_SUCCESS;
}

SIM_EXPORT nvmlReturn_t nvmlShutdown(void) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  --s.references;
  return NVML_SUCCESS;
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char *pciBusId,
                                                         nvmlDevice_t *device) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (pciBusId == nullptr || device == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  for (int i = 0; i < s.deviceCount; ++i) {
    if (strcmp(s.devices[i].busId, pciBusId) == 0) {
      *device = reinterpret_cast<nvmlDevice_t>(&s.devices[i]);
      return NVML_SUCCESS;
    }
  }
  return NVML_ERROR_NOT_FOUND;
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device,
                                                nvmlMemory_t *memory) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  SimDevice *d = nullptr;
  nvmlReturn_t answer = CheckHandle(s, device, &d);
  if (answer != NVML_SUCCESS) return answer;
  if (memory == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *memory = sim::MemoryAt(d->ordinal, s.clock.NowUs(), s.periodUs);
  return NVML_SUCCESS;
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetSamples(
    nvmlDevice_t device, nvmlSamplingType_t type,
    unsigned long long lastSeenTimeStamp, nvmlValueType_t *sampleValType,
    unsigned int *sampleCount, nvmlSample_t *samples) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  SimDevice *d = nullptr;
  nvmlReturn_t answer = CheckHandle(s, device, &d);
  if (answer != NVML_SUCCESS) return answer;
  if (sampleValType == nullptr || sampleCount == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  SimStream *stream = type == NVML_GPU_UTILIZATION_SAMPLES   ? &d->gpu
                      : type == NVML_DEC_UTILIZATION_SAMPLES ? &d->decoder
                                                             : nullptr;
  if (stream == nullptr || !stream->supported) return NVML_ERROR_NOT_SUPPORTED;
  *sampleValType = 1;  // unsigned int

  if (samples == nullptr) {
    *sampleCount = stream->ring.capacity();
    return NVML_SUCCESS;
  }
  s.clock.Tick();
  BringUpToDate(*stream, d->ordinal, type, s.clock.NowUs(), s.periodUs);
  // The samples were taken; only this read of them fails.
  if (stream == &d->decoder && d->decoderReadFails) return NVML_ERROR_UNKNOWN;
  return stream->ring.Serve(sim::DriverReading::kRing, lastSeenTimeStamp,
                            sampleCount, samples);
}

}  // extern "C"
