// Simulated NVML module (libnvidia-ml.so.1 / nvml.dll). Samples are made
// lazily: each call brings the rings up to the clock, then the shared ring
// serves the read as the real driver does. No threads, no timers.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bus_id.h"
#include "sample_ring.h"
#include "sim_machine.h"
#include "vendor/nvml_info_api.h"

namespace {

using sim::RingSample;
using sim::SampleRing;

// Count, sum and maximum of some samples' values.
struct Tally {
  uint64_t count = 0;
  uint64_t sum = 0;
  uint32_t max = 0;

  void Add(uint32_t value) {
    ++count;
    sum += value;
    if (value > max) max = value;
  }
  void Add(const Tally &other) {
    count += other.count;
    sum += other.sum;
    if (other.max > max) max = other.max;
  }
};

// What a stream made, for the record. A sample counts at the first read
// after it was made, the first a host could see it in. A host that reads
// every device before it asks for memory (as gpusampler-watch does at the
// end of each interval) has been handed everything read before its first
// such question: that is history, and the record counts what came after.
// What no read has seen yet when the machine shuts down is left; what the
// ring let go of before a host took it (newer than the cursor of the next
// read), or never held since a pause outlasted it, is dropped: lost to the
// host, which must be able to say so.
struct StreamRecord {
  uint64_t reads = 0;
  uint64_t history = 0;
  uint64_t dropped = 0;
  Tally counted;
  Tally unread;
  std::deque<uint64_t> held;    // timestamps in the ring, oldest first
  std::vector<uint64_t> letGo;  // left the ring since the last read
  uint64_t skipped = 0;         // taken while no read came, never held

  void Skipped() { ++skipped; }

  void Made(uint64_t timeStamp, uint32_t value) {
    unread.Add(value);
    held.push_back(timeStamp);
    if (held.size() > sim::kRingCapacity) {
      letGo.push_back(held.front());
      held.pop_front();
    }
  }
  void Read(uint64_t cursor, bool counting) {
    ++reads;
    if (counting) {
      counted.Add(unread);
      for (uint64_t timeStamp : letGo) dropped += timeStamp > cursor ? 1 : 0;
      dropped += skipped;
    } else {
      history += unread.count + skipped;
    }
    unread = Tally();
    letGo.clear();
    skipped = 0;
  }
};

struct SimStream {
  bool supported = true;
  SampleRing ring{sim::kRingCapacity};
  uint64_t nextSample = 0;  // number of the next sample to consider
  StreamRecord record;
};

struct SimDevice {
  int ordinal = 0;
  bool lost = false;
  bool decoderReadFails = false;
  char busId[32] = {};
  char name[NVML_DEVICE_NAME_BUFFER_SIZE] = {};
  char uuid[NVML_DEVICE_UUID_BUFFER_SIZE] = {};
  SimStream gpu;
  SimStream decoder;
};

struct NvmlSim {
  std::mutex mutex;
  int32_t references = 0;
  int deviceCount = 0;
  sim::Clock clock;
  uint64_t periodUs = sim::kDefaultPeriodUs;
  sim::DriverAnswers driver;
  std::string recordPath;
  bool sampled = false;         // a stream has been asked for samples
  bool recordCounting = false;  // and memory has been asked after that
  SimDevice devices[sim::kMaxDevices];
};

NvmlSim &State() {
  static NvmlSim state;
  return state;
}

// 0, or why NVML cannot start: refused settings (999), or a machine
// without its kernel driver (9, as the real library answers there).
nvmlReturn_t BuildMachine(NvmlSim &s) {
  sim::Settings settings;
  if (!sim::CheckedSettings(&settings)) return NVML_ERROR_UNKNOWN;
  if (settings.noKernelDriver) return NVML_ERROR_DRIVER_NOT_LOADED;
  s.clock.Configure(settings);
  s.periodUs = settings.periodUs;
  s.recordPath = settings.recordPath;
  s.driver = settings.driver;
  s.sampled = false;
  s.recordCounting = false;
  s.deviceCount = settings.deviceCount;
  for (int i = 0; i < s.deviceCount; ++i) {
    SimDevice &device = s.devices[i];
    device = SimDevice();
    device.ordinal = i;
    device.lost = settings.lost[i];
    device.decoderReadFails = settings.decoderReadFails[i];
    device.decoder.supported = !settings.noDecoder[i];
    sim::FormatBusId(i, device.busId, sizeof device.busId);
    sim::FormatName(i, device.name, sizeof device.name);
    sim::FormatUuid(i, device.uuid, sizeof device.uuid);
  }
  return NVML_SUCCESS;
}

SimDevice *DeviceOf(NvmlSim &s, nvmlDevice_t handle) {
  SimDevice *device = reinterpret_cast<SimDevice *>(handle);
  if (device < s.devices || device >= s.devices + s.deviceCount) return nullptr;
  return device;
}

bool SampleAt(int ordinal, nvmlSamplingType_t type, uint64_t k,
              uint32_t *value) {
  return type == NVML_GPU_UTILIZATION_SAMPLES
             ? sim::GpuSampleAt(ordinal, k, value)
             : sim::DecoderSampleAt(ordinal, k, value);
}

// Adds the samples taken up to now; after a long pause only the newest that
// the ring can hold (idle time takes no room), the older ones taken and lost
// at once. Before the first call there was no pause, only a clock that
// starts far from 0: the ring then starts with its capacity's periods.
void BringUpToDate(SimStream &stream, int ordinal, nvmlSamplingType_t type,
                   uint64_t nowUs, uint64_t periodUs) {
  // A pause is walked back at most this far (some 8 days of samples at
  // the default period).
  constexpr uint64_t kLongestWalk = 1ull << 22;
  uint64_t end = nowUs / periodUs + 1;
  uint64_t first = stream.nextSample;
  if (first == 0 && end > sim::kRingCapacity) first = end - sim::kRingCapacity;
  if (end - first > kLongestWalk) first = end - kLongestWalk;
  uint32_t value = 0;
  uint64_t start = end;
  for (uint32_t held = 0; start > first && held < sim::kRingCapacity;) {
    --start;
    if (SampleAt(ordinal, type, start, &value)) ++held;
  }
  for (uint64_t k = first; k < start; ++k) {
    if (SampleAt(ordinal, type, k, &value)) stream.record.Skipped();
  }
  for (uint64_t k = start; k < end; ++k) {
    if (!SampleAt(ordinal, type, k, &value)) continue;
    stream.ring.Push(RingSample{k * periodUs, value});
    stream.record.Made(k * periodUs, value);
  }
  stream.nextSample = end;
}

// Each sample stands for one period of its engine's time, busy in its
// value's share: the truth a host's time-weighted figures are held to.
double BusySeconds(uint64_t sumOfPercents, uint64_t periodUs) {
  return static_cast<double>(sumOfPercents) / 100.0 *
         static_cast<double>(periodUs) / 1e6;
}

// One line per stream, written whole when the machine shuts down.
void WriteRecord(const NvmlSim &s) {
  if (s.recordPath.empty()) return;
  FILE *file = fopen(s.recordPath.c_str(), "w");
  bool written = file != nullptr;
  for (int i = 0; written && i < s.deviceCount; ++i) {
    const SimDevice &device = s.devices[i];
    const SimStream *streams[] = {&device.gpu, &device.decoder};
    const char *names[] = {"gpu", "decoder"};
    for (int k = 0; k < 2; ++k) {
      const StreamRecord &r = streams[k]->record;
      written =
          written &&
          fprintf(file,
                  "device=%d bus=%s stream=%s reads=%" PRIu64
                  " history=%" PRIu64 " made=%" PRIu64 " sum=%" PRIu64
                  " max=%u left=%" PRIu64 " dropped=%" PRIu64
                  " busy_seconds=%.6f\n",
                  i, device.busId, names[k], r.reads, r.history, r.counted.count,
                  r.counted.sum, r.counted.max, r.unread.count, r.dropped,
                  BusySeconds(r.counted.sum, s.periodUs)) > 0;
    }
  }
  if (file != nullptr && fclose(file) != 0) written = false;
  if (!written) {
    fprintf(stderr, "gpusampler simulator: cannot write the record to %s\n",
            s.recordPath.c_str());
    fflush(stderr);
  }
}

// The answer every call on a device handle starts with.
nvmlReturn_t CheckHandle(NvmlSim &s, nvmlDevice_t handle, SimDevice **device) {
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  *device = DeviceOf(s, handle);
  if (*device == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if ((*device)->lost) return NVML_ERROR_GPU_IS_LOST;
  return NVML_SUCCESS;
}

// Copies `text` whole into room of `length` bytes, as NVML does: 7 when it
// does not fit with its terminator.
nvmlReturn_t CopyText(const char *text, char *out, unsigned int length) {
  if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  size_t size = strlen(text) + 1;
  if (size > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  memcpy(out, text, size);
  return NVML_SUCCESS;
}

nvmlReturn_t Init() {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.references == 0) {
    nvmlReturn_t built = BuildMachine(s);
    if (built != NVML_SUCCESS) return built;
  }
  ++s.references;
  return NVML_SUCCESS;
}

// NVML's own words for its codes.
struct ErrorText {
  nvmlReturn_t code;
  const char *text;
};
constexpr ErrorText kErrorTexts[] = {
    {NVML_SUCCESS, "Success"},
    {NVML_ERROR_UNINITIALIZED, "Uninitialized"},
    {NVML_ERROR_INVALID_ARGUMENT, "Invalid Argument"},
    {NVML_ERROR_NOT_SUPPORTED, "Not Supported"},
    {NVML_ERROR_NO_PERMISSION, "Insufficient Permissions"},
    {NVML_ERROR_ALREADY_INITIALIZED, "Already Initialized"},
    {NVML_ERROR_NOT_FOUND, "Not Found"},
    {NVML_ERROR_INSUFFICIENT_SIZE, "Insufficient Size"},
    {NVML_ERROR_DRIVER_NOT_LOADED, "Driver Not Loaded"},
    {NVML_ERROR_LIBRARY_NOT_FOUND, "NVML Shared Library Not Found"},
    {NVML_ERROR_FUNCTION_NOT_FOUND, "Function Not Found"},
    {NVML_ERROR_GPU_IS_LOST, "GPU is lost"},
    {NVML_ERROR_UNKNOWN, "Unknown Error"},
};

}  // namespace

extern "C" {

SIM_EXPORT nvmlReturn_t nvmlInit_v2(void) { return Init(); }

// The flags only relax what a real machine checks at init (GPUs present,
// attaching to them); the simulated machine has nothing to relax.
SIM_EXPORT nvmlReturn_t nvmlInitWithFlags(unsigned int /*flags*/) {
  return Init();
}

SIM_EXPORT const char *nvmlErrorString(nvmlReturn_t result) {
  for (const ErrorText &entry : kErrorTexts) {
    if (entry.code == result) return entry.text;
  }
  return "Unknown Error";
}

SIM_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char *version,
                                                   unsigned int length) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  return CopyText(sim::kDriverVersion, version, length);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *deviceCount) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  if (deviceCount == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *deviceCount = static_cast<unsigned int>(s.deviceCount);
  return NVML_SUCCESS;
}

// NVML's index is the machine's PCI order, whatever CUDA's numbering.
SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                                      nvmlDevice_t *device) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  if (device == nullptr || index >= static_cast<unsigned int>(s.deviceCount)) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  *device = reinterpret_cast<nvmlDevice_t>(&s.devices[index]);
  return NVML_SUCCESS;
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name,
                                          unsigned int length) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  SimDevice *d = nullptr;
  nvmlReturn_t answer = CheckHandle(s, device, &d);
  if (answer != NVML_SUCCESS) return answer;
  return CopyText(d->name, name, length);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid,
                                          unsigned int length) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  SimDevice *d = nullptr;
  nvmlReturn_t answer = CheckHandle(s, device, &d);
  if (answer != NVML_SUCCESS) return answer;
  return CopyText(d->uuid, uuid, length);
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device,
                                                nvmlPciInfo_t *pci) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  SimDevice *d = nullptr;
  nvmlReturn_t answer = CheckHandle(s, device, &d);
  if (answer != NVML_SUCCESS) return answer;
  if (pci == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  sim::BusAddress address = {};
  sim::ParseBusId(d->busId, &address);
  *pci = nvmlPciInfo_t();
  pci->domain = address.domain;
  pci->bus = address.bus;
  pci->device = address.device;
  pci->pciDeviceId = sim::kPciDeviceId << 16 | sim::kPciVendorNvidia;
  pci->pciSubSystemId = sim::kPciDeviceId << 16 | sim::kPciVendorNvidia;
  snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "%04x:%02x:%02x.%x",
           address.domain, address.bus, address.device, address.function);
  snprintf(pci->busId, sizeof pci->busId, "%08x:%02x:%02x.%x", address.domain,
           address.bus, address.device, address.function);
  return NVML_SUCCESS;
}

SIM_EXPORT nvmlReturn_t nvmlShutdown(void) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The real library answers 0 without a reference to drop, though its
  // header documents 1.
  if (s.references == 0) return NVML_SUCCESS;
  if (--s.references == 0) WriteRecord(s);
  return NVML_SUCCESS;
}

SIM_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char *pciBusId,
                                                         nvmlDevice_t *device) {
  NvmlSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  // Any of the forms NVML documents names an address; other text is
  // malformed.
  sim::BusAddress asked = {};
  if (device == nullptr || !sim::ParseBusId(pciBusId, &asked)) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  for (int i = 0; i < s.deviceCount; ++i) {
    sim::BusAddress known = {};
    if (sim::ParseBusId(s.devices[i].busId, &known) &&
        sim::SameBusAddress(known, asked)) {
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
  if (s.sampled) s.recordCounting = true;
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

  // The sizing call moves the clock too: under the available reading a
  // host may size an idle stream again and again, and time must pass.
  s.clock.Tick();
  s.sampled = true;
  BringUpToDate(*stream, d->ordinal, type, s.clock.NowUs(), s.periodUs);
  if (samples == nullptr) {
    return stream->ring.Size(s.driver.sizing, lastSeenTimeStamp, sampleCount);
  }
  // The samples were taken; only this read of them fails.
  if (stream == &d->decoder && d->decoderReadFails) return NVML_ERROR_UNKNOWN;
  stream->record.Read(lastSeenTimeStamp, s.recordCounting);
  return stream->ring.Serve(s.driver.order, lastSeenTimeStamp, sampleCount,
                            samples);
}

}  // extern "C"
