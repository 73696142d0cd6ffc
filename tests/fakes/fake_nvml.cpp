// Fake NVML module (libnvidia-ml.so.1 / nvml.dll) for the tests. Reads are
// served by the simulated driver's sample ring, the way the real driver
// serves them.
#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bus_id.h"
#include "fake_driver.h"
#include "sample_ring.h"
#include "vendor/nvml_api.h"
#include "vendor/nvml_info_api.h"

namespace {

using sim::BusAddress;
using sim::DriverReading;
using sim::RingSample;
using sim::SampleRing;

// Devices live in a fixed array of this size, so a handle, which is a pointer into that array,
// keeps its address while more devices are added.
constexpr int kMaxDevices = 256;
// Bounds the memory one stream's log can take; the stream's read total goes on counting past it.
constexpr size_t kReadLogLength = 4096;

// One canned answer to a read, used once. `records` is what gets written and `count` is what gets
// reported; the two need not agree, so a test can report more or fewer samples than were written.
struct ScriptedRead {
  nvmlReturn_t result;
  uint32_t count;
  std::vector<RingSample> records;
};

struct ReadRecord {
  uint64_t cursor;
  uint32_t countIn;
};

// What one device answers for one sampling type. A sizing call gives the sizing fields or, under
// the kAvailable reading, asks the ring unless a test set an answer. A read takes the front of
// `scripted` first, then a failing `readResult`, and comes to the ring last.
struct Stream {
  bool sizingSet = false;  // a test set the sizing answer
  nvmlReturn_t sizingResult = NVML_SUCCESS;
  uint32_t sizingCount = 100;
  SampleRing ring{100};
  nvmlReturn_t readResult = NVML_SUCCESS;
  std::deque<ScriptedRead> scripted;
  uint64_t sizingCalls = 0;
  uint64_t reads = 0;
  std::deque<ReadRecord> readLog;  // the latest kReadLogLength reads
};

// A real GPU never reports 0 used: the driver reserves a share.
constexpr uint64_t kTotalMemory = 8ull << 30;
constexpr uint64_t kReservedMemory = 256ull << 20;

// A bus id as a test names it: the address when the text is one, else only
// the text.
struct BusName {
  std::string text;
  bool isAddress = false;
  BusAddress address = {};
};

// The text is kept even when it parses as an address, because lookups are also counted by their
// exact text.
BusName NameOf(const char *text) {
  BusName name;
  name.text = text;
  name.isAddress = sim::ParseBusId(text, &name.address);
  return name;
}

// Found as NVML finds it: the same address in any form; text that is no
// bus id only as that exact text.
bool Names(const BusName &known, const BusName &asked) {
  if (known.isAddress && asked.isAddress) {
    return sim::SameBusAddress(known.address, asked.address);
  }
  return known.text == asked.text;
}

struct Device {
  BusName busId;
  Stream gpu;
  Stream decoder;
  nvmlReturn_t memoryResult = NVML_SUCCESS;
  // The order is total, free, used: 8 GiB, 7.75 GiB and 256 MiB, so free and used add up to the
  // total.
  nvmlMemory_t memory = {kTotalMemory, kTotalMemory - kReservedMemory,
                         kReservedMemory};
  nvmlReturn_t uuidResult = NVML_SUCCESS;
  std::string uuid;  // the bytes written, the NUL among them when it has one
};

// The mask keeps the index to two hex digits, enough to tell 256 devices apart: index 10 ends in
// 0a. The text is 40 characters, so it fits the buffer with its NUL, but the returned string does
// not count that NUL; the caller appends one.
std::string DefaultUuid(int index) {
  char text[48];
  snprintf(text, sizeof text, "GPU-00000000-0000-4000-8000-0000000000%02x",
           index & 0xff);
  return text;
}

// A scripted answer for one bus id. A success without a null handle scripts nothing of its own: it
// hides older entries for the same id and leaves the answer to the device table.
struct Lookup {
  BusName busId;
  nvmlReturn_t result;
  bool nullHandle;
};

// The one state behind the test controls and the vendor calls. Each exported function locks
// `mutex` for its whole body, and the helpers that take the state expect it held. The mutex is not
// recursive, so an exported function must not call another one.
struct NvmlState {
  std::mutex mutex;
  nvmlReturn_t initResult = NVML_SUCCESS;
  int32_t references = 0;
  // The vendor leaves both open, so a driver may take either reading of
  // each: what the sizing call counts, and the order of a read.
  DriverReading sizing = DriverReading::kRing;
  DriverReading order = DriverReading::kRing;
  int deviceCount = 0;
  Device devices[kMaxDevices];
  std::vector<Lookup> lookups;  // the latest set for a name wins
  std::map<std::string, uint64_t> lookupsByText;
  std::string lastLookup;
  uint64_t calls[FAKE_NVML_CALL_KINDS] = {};
  uint64_t poisonUses = 0;
};

NvmlState &State() {
  static NvmlState state;
  return state;
}

// Resolves the index a test passes. Outside 0 to deviceCount - 1 it gives null, which the setters
// ignore and the counters answer with 0.
Device *DeviceAt(NvmlState &s, int32_t index) {
  return index >= 0 && index < s.deviceCount ? &s.devices[index] : nullptr;
}

// What a failed lookup leaves in the caller's handle: not null and not a
// device, so that a library that keeps it is caught when it uses it.
char gPoison;
nvmlDevice_t PoisonHandle() { return reinterpret_cast<nvmlDevice_t>(&gPoison); }

// Resolves a handle a caller passes, counting a use of the poison on the way. The range check then
// turns the poison away, as it does a handle kept from before a reset until its slot is added
// again.
Device *DeviceOf(NvmlState &s, nvmlDevice_t handle) {
  if (handle == PoisonHandle()) ++s.poisonUses;
  Device *device = reinterpret_cast<Device *>(handle);
  if (device < s.devices || device >= s.devices + s.deviceCount) return nullptr;
  return device;
}

// Takes a null device so that it can be chained straight onto DeviceAt or DeviceOf. A type other
// than the two here gives null too.
Stream *StreamOf(Device *device, int32_t type) {
  if (device == nullptr) return nullptr;
  if (type == NVML_GPU_UTILIZATION_SAMPLES) return &device->gpu;
  if (type == NVML_DEC_UTILIZATION_SAMPLES) return &device->decoder;
  return nullptr;
}

}  // namespace

extern "C" {

FAKE_API void fake_nvml_reset(void) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initResult = NVML_SUCCESS;
  s.references = 0;
  s.sizing = s.order = DriverReading::kRing;
  // Only devices that were added hold anything; the rest are as new.
  for (int i = 0; i < s.deviceCount; ++i) s.devices[i] = Device();
  // Must follow the loop above, which needs the old count to know which slots to renew.
  s.deviceCount = 0;
  s.lookups.clear();
  s.lookupsByText.clear();
  s.lastLookup.clear();
  for (uint64_t &c : s.calls) c = 0;
  s.poisonUses = 0;
}

// Sets two independent choices at once: how a sizing call counts and how a read is ordered. Sizing
// is only ever compared with kAvailable, so kRing and kUnordered size alike. An unknown reading
// leaves both as they were.
FAKE_API void fake_nvml_set_reading(int32_t reading) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  switch (reading) {
    case FAKE_NVML_READING_RING:
      s.sizing = s.order = DriverReading::kRing;
      break;
    case FAKE_NVML_READING_AVAILABLE:
      s.sizing = s.order = DriverReading::kAvailable;
      break;
    case FAKE_NVML_READING_UNORDERED:
      s.sizing = s.order = DriverReading::kUnordered;
      break;
    case FAKE_NVML_READING_AVAILABLE_UNORDERED:
      s.sizing = DriverReading::kAvailable;
      s.order = DriverReading::kUnordered;
      break;
    default:
      break;
  }
}

// References already taken stay as they are; just the later nvmlInit_v2 calls see this result.
FAKE_API void fake_nvml_set_init_result(int32_t result) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initResult = result;
}

FAKE_API int32_t fake_nvml_init_references(void) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.references;
}

// Returns the index that the other test controls take for this device, or -1 when the array is
// full.
FAKE_API int32_t fake_nvml_add_device(const char *busId) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.deviceCount == kMaxDevices) return -1;
  s.devices[s.deviceCount] = Device();
  s.devices[s.deviceCount].busId = NameOf(busId);
  s.devices[s.deviceCount].uuid = DefaultUuid(s.deviceCount);
  // The stored UUID counts its NUL: 41 bytes by default, so a 40-byte buffer is answered with
  // NVML_ERROR_INSUFFICIENT_SIZE.
  s.devices[s.deviceCount].uuid.push_back('\0');
  return s.deviceCount++;
}

FAKE_API void fake_nvml_set_lookup(const char *busId, int32_t result,
                                   int nullHandle) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Appended, not replaced: the lookup call searches from the back, so the newest entry for an id
  // is found first.
  s.lookups.push_back(Lookup{NameOf(busId), result, nullHandle != 0});
}

FAKE_API void fake_nvml_set_sizing(int32_t device, int32_t type, int32_t result,
                                   uint32_t count) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Stream *stream = StreamOf(DeviceAt(s, device), type)) {
    // Needed for the kAvailable reading, where the ring would otherwise give the count. The other
    // readings use the two fields below whether or not this is set.
    stream->sizingSet = true;
    stream->sizingResult = result;
    stream->sizingCount = count;
  }
}

FAKE_API void fake_nvml_push_sample(int32_t device, int32_t type,
                                    uint64_t timeStamp, uint32_t value) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Stream *stream = StreamOf(DeviceAt(s, device), type)) {
    stream->ring.Push(RingSample{timeStamp, value});
  }
}

FAKE_API void fake_nvml_set_ring_capacity(int32_t device, int32_t type,
                                          uint32_t capacity) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Stream *stream = StreamOf(DeviceAt(s, device), type)) {
    stream->ring.SetCapacity(capacity);
  }
}

FAKE_API void fake_nvml_set_read_result(int32_t device, int32_t type,
                                        int32_t result) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Stream *stream = StreamOf(DeviceAt(s, device), type)) {
    stream->readResult = result;
  }
}

FAKE_API void fake_nvml_queue_read(int32_t device, int32_t type, int32_t result,
                                   uint32_t count, const FakeSample *records,
                                   uint32_t recordCount) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Stream *stream = StreamOf(DeviceAt(s, device), type)) {
    ScriptedRead read{result, count, {}};
    for (uint32_t i = 0; i < recordCount; ++i) {
      // Copied, so the caller's array need not outlive this call.
      read.records.push_back(
          RingSample{records[i].timeStamp, records[i].value});
    }
    stream->scripted.push_back(std::move(read));
  }
}

FAKE_API void fake_nvml_set_memory(int32_t device, int32_t result,
                                   uint64_t total, uint64_t free,
                                   uint64_t used) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Device *d = DeviceAt(s, device)) {
    d->memoryResult = result;
    d->memory = nvmlMemory_t{total, free, used};
  }
}

FAKE_API void fake_nvml_set_uuid(int32_t device, int32_t result,
                                 const char *text, size_t length) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Device *d = DeviceAt(s, device)) {
    d->uuidResult = result;
    constexpr size_t kMost = NVML_DEVICE_UUID_V2_BUFFER_SIZE;
    // Takes bytes, not a C string: the text may lack a NUL or hold one in the middle, and `length`
    // must count the NUL if it is to be written. Longer text is cut at the vendor's buffer size.
    d->uuid.assign(text, length < kMost ? length : kMost);
  }
}

FAKE_API uint64_t fake_nvml_poison_uses(void) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.poisonUses;
}

FAKE_API uint64_t fake_nvml_calls(enum FakeNvmlCall call) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls[call];
}

// Counts by exact text, unlike the lookup itself: two spellings of one address are counted apart.
FAKE_API uint64_t fake_nvml_lookups_of(const char *busId) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = s.lookupsByText.find(busId);
  return found == s.lookupsByText.end() ? 0 : found->second;
}

FAKE_API void fake_nvml_last_lookup(char *out, size_t size) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (size == 0) return;
  // Cuts the text to leave room for the NUL: 12 characters into a size of 8 gives 7 and the NUL.
  // The size of 0 has to be turned away first, or `size - 1` would wrap around.
  size_t length =
      s.lastLookup.size() < size - 1 ? s.lastLookup.size() : size - 1;
  memcpy(out, s.lastLookup.data(), length);
  out[length] = '\0';
}

FAKE_API uint64_t fake_nvml_sizing_calls(int32_t device, int32_t type) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Stream *stream = StreamOf(DeviceAt(s, device), type);
  return stream ? stream->sizingCalls : 0;
}

FAKE_API uint64_t fake_nvml_reads(int32_t device, int32_t type) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Stream *stream = StreamOf(DeviceAt(s, device), type);
  return stream ? stream->reads : 0;
}

// `index` counts reads since the reset, not places in the log. Returns 0, with the outputs
// untouched, for a read not yet made or one already dropped from the log.
FAKE_API int fake_nvml_read_at(int32_t device, int32_t type, uint64_t index,
                               uint64_t *cursor, uint32_t *countIn) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Stream *stream = StreamOf(DeviceAt(s, device), type);
  if (stream == nullptr || index >= stream->reads) return 0;
  // The number of the oldest read still logged. After 5000 reads the log holds 4096, so this is
  // 904: index 903 is gone and index 904 is the log's front.
  uint64_t first = stream->reads - stream->readLog.size();
  if (index < first) return 0;
  const ReadRecord &record = stream->readLog[index - first];
  *cursor = record.cursor;
  *countIn = record.countIn;
  return 1;
}

// ---- the vendor calls ------------------------------------------------------

nvmlReturn_t nvmlInit_v2(void) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_NVML_INIT];
  // A failed init is counted as a call but takes no reference, so it needs no shutdown to match
  // it.
  if (s.initResult == NVML_SUCCESS) ++s.references;
  return s.initResult;
}

nvmlReturn_t nvmlShutdown(void) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_NVML_SHUTDOWN];
  // The real library answers 0 here, though its header documents 1.
  if (s.references == 0) return NVML_SUCCESS;
  --s.references;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char *pciBusId,
                                              nvmlDevice_t *device) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_NVML_GET_HANDLE_BY_BUS_ID];
  // Uninitialised comes first, null arguments or not, as the real
  // library answers.
  if (pciBusId == nullptr || device == nullptr) {
    return s.references == 0 ? NVML_ERROR_UNINITIALIZED
                             : NVML_ERROR_INVALID_ARGUMENT;
  }
  BusName asked = NameOf(pciBusId);
  // Counted before the reference check, so a lookup made while uninitialised shows up too.
  ++s.lookupsByText[asked.text];
  s.lastLookup = asked.text;

  int index = -1;
  for (int i = 0; i < s.deviceCount; ++i) {
    // No break here: when two devices have the same bus id, the one added last is found.
    if (Names(s.devices[i].busId, asked)) index = i;
  }
  *device = PoisonHandle();
  // The handle already holds the poison by now, so this and the failures below leave it with the
  // caller.
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  for (auto scripted = s.lookups.rbegin(); scripted != s.lookups.rend();
       ++scripted) {
    if (!Names(scripted->busId, asked)) continue;
    if (scripted->result != NVML_SUCCESS) return scripted->result;
    if (scripted->nullHandle) {
      *device = nullptr;
      return NVML_SUCCESS;
    }
    // The newest matching entry decides alone. With no failure and no null handle in it, the
    // device table answers, so a scripted success cannot make an unknown id resolve.
    break;
  }
  // Text that parses as an address but matches no device is not found; text that is no bus id is
  // an invalid argument.
  if (index < 0) {
    return asked.isAddress ? NVML_ERROR_NOT_FOUND : NVML_ERROR_INVALID_ARGUMENT;
  }
  *device = reinterpret_cast<nvmlDevice_t>(&s.devices[index]);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device,
                                     nvmlMemory_t *memory) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_NVML_GET_MEMORY_INFO];
  // Resolved before the reference check, so that a poison handle used while uninitialised is still
  // counted.
  Device *d = DeviceOf(s, device);
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  if (d == nullptr || memory == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (d->memoryResult != NVML_SUCCESS) return d->memoryResult;
  *memory = d->memory;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                  unsigned long long lastSeenTimeStamp,
                                  nvmlValueType_t *sampleValType,
                                  unsigned int *sampleCount,
                                  nvmlSample_t *samples) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_NVML_GET_SAMPLES];
  Stream *stream = StreamOf(DeviceOf(s, device), type);
  if (stream == nullptr || sampleValType == nullptr || sampleCount == nullptr) {
    return s.references == 0 ? NVML_ERROR_UNINITIALIZED
                             : NVML_ERROR_INVALID_ARGUMENT;
  }
  // A null sample array marks a sizing call. Both kinds are counted ahead of the reference check,
  // so the totals include calls that are then refused as uninitialised.
  if (samples == nullptr) {
    ++stream->sizingCalls;
  } else {
    ++stream->reads;
    // `*sampleCount` is the caller's room at this point; it has to be logged before an answer
    // overwrites it.
    stream->readLog.push_back(ReadRecord{lastSeenTimeStamp, *sampleCount});
    if (stream->readLog.size() > kReadLogLength) stream->readLog.pop_front();
  }
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  *sampleValType = 1;  // unsigned int

  if (samples == nullptr) {
    // The one case where the sizing answer depends on the caller's cursor.
    if (s.sizing == DriverReading::kAvailable && !stream->sizingSet) {
      return stream->ring.Size(s.sizing, lastSeenTimeStamp, sampleCount);
    }
    if (stream->sizingResult != NVML_SUCCESS) return stream->sizingResult;
    *sampleCount = stream->sizingCount;
    return NVML_SUCCESS;
  }

  // Scripted reads go out in the order they were queued, one per call, and leave the ring and
  // `readResult` unused until the queue is empty.
  if (!stream->scripted.empty()) {
    ScriptedRead read = std::move(stream->scripted.front());
    stream->scripted.pop_front();
    uint32_t fits = static_cast<uint32_t>(read.records.size());
    // Never writes past the caller's room, whatever count is reported: with 5 records, room for 3
    // and a count of 9, 3 samples are written and 9 is answered.
    if (fits > *sampleCount) fits = *sampleCount;
    sim::WriteSamples(read.records.data(), fits, samples);
    // On a failure the records have still been written, but the caller's count stays as it was.
    if (read.result == NVML_SUCCESS) *sampleCount = read.count;
    return read.result;
  }
  if (stream->readResult != NVML_SUCCESS) return stream->readResult;
  return stream->ring.Serve(s.order, lastSeenTimeStamp, sampleCount, samples);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid,
                               unsigned int length) {
  NvmlState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_NVML_GET_UUID];
  Device *d = DeviceOf(s, device);
  if (s.references == 0) return NVML_ERROR_UNINITIALIZED;
  if (d == nullptr || uuid == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (d->uuidResult != NVML_SUCCESS) return d->uuidResult;
  // The size includes the stored NUL when there is one, and the check comes before the copy, so a
  // short buffer is left untouched.
  if (d->uuid.size() > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  memcpy(uuid, d->uuid.data(), d->uuid.size());
  return NVML_SUCCESS;
}

}  // extern "C"
