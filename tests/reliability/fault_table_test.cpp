// Every answer that matters from every vendor call the library makes, one row
// each: what the host gets back, the line written, what the outputs hold,
// and what the next call does once the driver answers normally again. The
// calls of version 1.1 meet the same faults in a table of their own.
#include <optional>
#include <string>
#include <vector>

#include "sampler_fixture.h"
#include "vendor/nvml_api.h"

namespace {

constexpr int32_t kOrdinal = 1;    // the device the fault is put on
constexpr int32_t kNeighbour = 2;  // a device that should not notice it
// What each ring keeps, and what the sizing call answers under the readings
// that give the capacity.
constexpr uint32_t kCapacity = 4;
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr float kMemorySentinel = -7.0f;

// Device 1's rings: the GPU one full to capacity, the decoder one not.
const std::vector<uint32_t> kGpuValues = {111, 112, 113, 114};
const std::vector<uint32_t> kDecoderValues = {121, 122};

enum class Step {
  CuInit,
  CuDeviceGetCount,
  CuDeviceCount,  // the answer is the count the driver reports
  CuDeviceGet,
  CuDeviceGetPciBusId,
  NvmlInit,
  Lookup,
  LookupNullHandle,
  SizingGpu,
  SizingDecoder,
  SizingGpuCountZero,
  ReadGpu,
  ReadDecoder,
  ReadGpuOverCount,  // answer 0 with a count above the capacity
  Memory,
  MemoryTotalZero,
  Uuid,
  UuidUnterminated,  // NVML fills its whole room with no NUL
};

enum class Call { Metrics, Memory, Samples, MemoryBytes, Uuid, BusId };

enum class Next {
  Recovers,  // Success, and every sample arrives exactly once over both calls
  Stays,     // the same result and line as the first call
};

using Values = std::optional<std::vector<uint32_t>>;  // nullopt: untouched

struct Outputs {
  Values gpu;
  Values decoder;
  std::optional<float> memory;
  // GetSamplesBounded's own result of each stream.
  std::optional<SamplerResult> gpuResult;
  std::optional<SamplerResult> decoderResult;
  std::optional<uint64_t> usedBytes;  // with a total of 8 GiB
  std::optional<std::string> text;    // a UUID or a bus id
};

struct FaultRow {
  std::string name;
  Step step;
  int32_t answer;
  Call call;
  SamplerResult result;
  std::string line;
  Outputs outputs;
  SamplerResult neighbour;  // ordinal 2 while the fault is on
  Next next;
};

std::string Line(const char *text) {
  return std::string(text) + std::to_string(kOrdinal) + "\n";
}

const std::string kNoLine;
const std::string kMapLine =
    Line("Failed to get device from map with CUDA num: ");
const std::string kGpuUnsupportedLine =
    Line("Metric 1 not supported for device with CUDA num: ");
const std::string kDecoderUnsupportedLine =
    Line("Metric 4 not supported for device with CUDA num: ");
const std::string kGpuSizingLine =
    Line("Failed to get metric 1 with NVML for device with CUDA num: ");
const std::string kDecoderSizingLine =
    Line("Failed to get metric 4 with NVML for device with CUDA num: ");
const std::string kGpuReadLine =
    Line("Failed to get GPU utilization with NVML for device with CUDA num: ");
const std::string kDecoderReadLine = Line(
    "Failed to get decoding utilization with NVML for device with CUDA num: ");
const std::string kMemoryLine =
    Line("Failed to get memory info with NVML for device with CUDA num: ");
const std::string kUuidLine =
    Line("Failed to get UUID with NVML for device with CUDA num: ");
// What the fakes answer for device 1.
const std::string kUuid = "GPU-00000000-0000-4000-8000-000000000001";
const std::string kBusId = "0000:02:00.0";

Outputs Streams(Values gpu, Values decoder) {
  Outputs outputs;
  outputs.gpu = std::move(gpu);
  outputs.decoder = std::move(decoder);
  return outputs;
}
Outputs Percent(float memory) {
  Outputs outputs;
  outputs.memory = memory;
  return outputs;
}

const Outputs kUntouched = {};
const Outputs kAllSamples = Streams(kGpuValues, kDecoderValues);
const Outputs kGpuOnly = Streams(kGpuValues, std::nullopt);
// A count of 0 on one stream (idle, or nothing yet), the other in full.
const Outputs kGpuEmpty = Streams(std::vector<uint32_t>{}, kDecoderValues);
const Outputs kDecoderEmpty = Streams(kGpuValues, std::vector<uint32_t>{});
const Outputs kQuarter = Percent(25.0f);

std::string Name(const char *step, int64_t answer) {
  return std::string(step) + "_" +
         (answer < 0 ? "minus" + std::to_string(-answer)
                     : std::to_string(answer));
}

std::vector<FaultRow> BuildRows() {
  std::vector<FaultRow> rows;
  const SamplerResult kOk = SAMPLER_SUCCESS;
  const SamplerResult kUnknown = SAMPLER_UNKNOWN_CUDA_DEVICE;
  const SamplerResult kUninit = SAMPLER_NVML_UNINITIALIZED;
  const SamplerResult kNotFound = SAMPLER_NVML_DEVICE_NOT_FOUND;
  const SamplerResult kFail = SAMPLER_FAILURE;
  const SamplerResult kUnsupported = SAMPLER_METRIC_NOT_SUPPORTED;
  const Call kM = Call::Metrics;

  // The CUDA driver is only tested for 0; 100 is "no device".
  const int32_t cudaFailures[] = {1, 3, 100, 15, 999, 12345};
  rows.push_back({"CuInit_0", Step::CuInit, 0, kM, kOk, kNoLine, kAllSamples,
                  kOk, Next::Recovers});
  for (int32_t a : cudaFailures) {
    rows.push_back({Name("CuInit", a), Step::CuInit, a, kM, kUnknown, kNoLine,
                    kUntouched, kUnknown, Next::Stays});
  }
  rows.push_back({"CuDeviceGetCount_0", Step::CuDeviceGetCount, 0, kM, kOk,
                  kNoLine, kAllSamples, kOk, Next::Recovers});
  for (int32_t a : cudaFailures) {
    rows.push_back({Name("CuDeviceGetCount", a), Step::CuDeviceGetCount, a, kM,
                    kUnknown, kNoLine, kUntouched, kUnknown, Next::Stays});
  }
  for (int32_t count : {0, -1}) {
    rows.push_back({Name("CuDeviceCountIs", count), Step::CuDeviceCount, count,
                    kM, kUnknown, kNoLine, kUntouched, kUnknown, Next::Stays});
  }
  // One device's identity failing leaves a gap: the others still work.
  for (Step step : {Step::CuDeviceGet, Step::CuDeviceGetPciBusId}) {
    const char *name =
        step == Step::CuDeviceGet ? "CuDeviceGet" : "CuDeviceGetPciBusId";
    rows.push_back({Name(name, 0), step, 0, kM, kOk, kNoLine, kAllSamples, kOk,
                    Next::Recovers});
    for (int32_t a : cudaFailures) {
      rows.push_back({Name(name, a), step, a, kM, kUnknown, kNoLine, kUntouched,
                      kOk, Next::Stays});
    }
  }

  // A failed init is not looked at; the lookups say so, on every call.
  rows.push_back({"NvmlInit_0", Step::NvmlInit, 0, kM, kOk, kNoLine,
                  kAllSamples, kOk, Next::Recovers});
  for (int32_t a : {1, 9, 12, 15, 999, 12345}) {
    rows.push_back({Name("NvmlInit", a), Step::NvmlInit, a, kM, kUninit,
                    kNoLine, kUntouched, kUninit, Next::Stays});
  }

  // Resolution, through both metric calls. Failures are asked again.
  struct LookupAnswer {
    int32_t answer;
    SamplerResult result;
  };
  const LookupAnswer lookups[] = {
      {0, kOk},   {1, kUninit}, {2, kNotFound}, {6, kNotFound}, {3, kFail},
      {4, kFail}, {9, kFail},   {15, kFail},    {999, kFail},   {12345, kFail}};
  for (Call call : {Call::Metrics, Call::Memory}) {
    const char *name =
        call == Call::Metrics ? "LookupForMetrics" : "LookupForMemory";
    const Outputs &ok = call == Call::Metrics ? kAllSamples : kQuarter;
    for (const LookupAnswer &l : lookups) {
      bool success = l.result == kOk;
      rows.push_back({Name(name, l.answer), Step::Lookup, l.answer, call,
                      l.result, kNoLine, success ? ok : kUntouched, kOk,
                      Next::Recovers});
    }
    // A null handle is remembered like any other: the device stays unusable.
    rows.push_back({std::string(name) + "_NullHandle", Step::LookupNullHandle,
                    0, call, kFail, kMapLine, kUntouched, kOk, Next::Stays});
  }

  // Stream preparation. 3 means the device lacks the type; 6 (not found) is
  // a stream with nothing yet, which gives no values and is prepared on a
  // later call; the rest fail.
  const int32_t sizingFailures[] = {1, 2, 15, 999, 12345};
  for (Step step : {Step::SizingGpu, Step::SizingDecoder}) {
    bool gpu = step == Step::SizingGpu;
    const char *name = gpu ? "SizingGpu" : "SizingDecoder";
    rows.push_back({Name(name, 0), step, 0, kM, kOk, kNoLine, kAllSamples, kOk,
                    Next::Recovers});
    rows.push_back({Name(name, 3), step, 3, kM, kUnsupported,
                    gpu ? kGpuUnsupportedLine : kDecoderUnsupportedLine,
                    kUntouched, kOk, Next::Recovers});
    rows.push_back({Name(name, 6), step, 6, kM, kOk, kNoLine,
                    gpu ? kGpuEmpty : kDecoderEmpty, kOk, Next::Recovers});
    for (int32_t a : sizingFailures) {
      rows.push_back({Name(name, a), step, a, kM, kFail,
                      gpu ? kGpuSizingLine : kDecoderSizingLine, kUntouched,
                      kOk, Next::Recovers});
    }
  }
  // A count of 0 is a stream with nothing yet, like 6.
  rows.push_back({"SizingGpuCountZero", Step::SizingGpuCountZero, 0, kM, kOk,
                  kNoLine, kGpuEmpty, kOk, Next::Recovers});

  // Reads. 6 is an idle stream; a failed read moves no cursor.
  const int32_t readFailures[] = {1, 2, 3, 7, 15, 999, 12345};
  rows.push_back({"ReadGpu_0", Step::ReadGpu, 0, kM, kOk, kNoLine, kAllSamples,
                  kOk, Next::Recovers});
  rows.push_back({"ReadGpu_6", Step::ReadGpu, 6, kM, kOk, kNoLine, kGpuEmpty,
                  kOk, Next::Recovers});
  for (int32_t a : readFailures) {
    rows.push_back({Name("ReadGpu", a), Step::ReadGpu, a, kM, kFail,
                    kGpuReadLine, kUntouched, kOk, Next::Recovers});
  }
  rows.push_back({"ReadGpuOverCount", Step::ReadGpuOverCount, 0, kM, kOk,
                  kNoLine, kAllSamples, kOk, Next::Recovers});
  rows.push_back({"ReadDecoder_0", Step::ReadDecoder, 0, kM, kOk, kNoLine,
                  kAllSamples, kOk, Next::Recovers});
  rows.push_back({"ReadDecoder_6", Step::ReadDecoder, 6, kM, kOk, kNoLine,
                  kDecoderEmpty, kOk, Next::Recovers});
  // The GPU half is already the host's: written, and not sent again.
  for (int32_t a : readFailures) {
    rows.push_back({Name("ReadDecoder", a), Step::ReadDecoder, a, kM, kFail,
                    kDecoderReadLine, kGpuOnly, kOk, Next::Recovers});
  }

  // Memory.
  rows.push_back({"Memory_0", Step::Memory, 0, Call::Memory, kOk, kNoLine,
                  kQuarter, kOk, Next::Recovers});
  for (int32_t a : {1, 2, 3, 15, 999, 12345}) {
    rows.push_back({Name("Memory", a), Step::Memory, a, Call::Memory, kFail,
                    kMemoryLine, kUntouched, kOk, Next::Recovers});
  }
  rows.push_back({"MemoryTotalZero", Step::MemoryTotalZero, 0, Call::Memory,
                  kFail, kMemoryLine, kUntouched, kOk, Next::Recovers});
  return rows;
}

// Keeps gtest from dumping the row's bytes.
void PrintTo(const FaultRow &row, std::ostream *out) { *out << row.name; }

const std::vector<FaultRow> &Rows() {
  static const std::vector<FaultRow> rows = BuildRows();
  return rows;
}

constexpr uint64_t kGiB = 1ull << 30;

bool IsStreamStep(Step step, int32_t *type) {
  switch (step) {
    case Step::SizingGpu:
    case Step::SizingGpuCountZero:
    case Step::ReadGpu:
    case Step::ReadGpuOverCount:
      *type = kGpuSamples;
      return true;
    case Step::SizingDecoder:
    case Step::ReadDecoder:
      *type = kDecoderSamples;
      return true;
    default:
      return false;
  }
}

bool IsCudaStep(Step step) {
  return step == Step::CuInit || step == Step::CuDeviceGetCount ||
         step == Step::CuDeviceCount || step == Step::CuDeviceGet ||
         step == Step::CuDeviceGetPciBusId;
}

// GetSamplesBounded meets each fault of GetMetrics: a fault of the device
// fails both streams with GetMetrics's result, each stream given a count
// of 0; a fault of one stream fails that stream alone, and the other
// delivers all it has.
FaultRow AsSamplesRow(const FaultRow &metrics) {
  FaultRow row = metrics;
  row.call = Call::Samples;
  const SamplerResult result = metrics.result;
  const bool ok = result == SAMPLER_SUCCESS;
  int32_t type = 0;
  if (!IsStreamStep(metrics.step, &type)) {
    if (!ok) {
      row.outputs = Streams(std::vector<uint32_t>{}, std::vector<uint32_t>{});
    }
    row.outputs.gpuResult = row.outputs.decoderResult = result;
    return row;
  }
  const bool gpuFaulty = type == kGpuSamples;
  row.outputs.gpu = gpuFaulty ? metrics.outputs.gpu.value_or(
                                    std::vector<uint32_t>{})
                              : kGpuValues;
  row.outputs.decoder = gpuFaulty ? kDecoderValues
                                  : metrics.outputs.decoder.value_or(
                                        std::vector<uint32_t>{});
  row.outputs.gpuResult = gpuFaulty ? result : SAMPLER_SUCCESS;
  row.outputs.decoderResult = gpuFaulty ? SAMPLER_SUCCESS : result;
  return row;
}

// The other calls of version 1.1 resolve the device as GetUsedMemoryPercent
// does, and fail where it fails; GetDeviceBusId asks only the CUDA driver.
std::vector<FaultRow> BuildLaterCallRows() {
  std::vector<FaultRow> rows;
  const SamplerResult kOk = SAMPLER_SUCCESS;
  const SamplerResult kFail = SAMPLER_FAILURE;
  Outputs kUsed, kUuidText, kBusIdText;
  kUsed.usedBytes = 2 * kGiB;
  kUuidText.text = kUuid;
  kBusIdText.text = kBusId;
  for (const FaultRow &metrics : Rows()) {
    if (metrics.call == Call::Metrics) rows.push_back(AsSamplesRow(metrics));
  }
  for (const FaultRow &row : Rows()) {
    // The device's faults, as the memory call meets them.
    bool deviceStep = IsCudaStep(row.step) || row.step == Step::NvmlInit ||
                      ((row.step == Step::Lookup ||
                        row.step == Step::LookupNullHandle) &&
                       row.call == Call::Memory);
    bool memoryStep =
        row.step == Step::Memory || row.step == Step::MemoryTotalZero;
    if (deviceStep || memoryStep) {
      FaultRow bytes = row;
      bytes.call = Call::MemoryBytes;
      bytes.outputs = row.result == kOk ? kUsed : kUntouched;
      rows.push_back(bytes);
    }
    if (deviceStep) {
      FaultRow uuid = row;
      uuid.call = Call::Uuid;
      uuid.outputs = row.result == kOk ? kUuidText : kUntouched;
      rows.push_back(uuid);
      // The bus id is the CUDA driver's alone: NVML's faults do not reach it.
      FaultRow busId = row;
      busId.call = Call::BusId;
      if (!IsCudaStep(row.step)) {
        busId.result = kOk;
        busId.line = kNoLine;
        busId.neighbour = kOk;
      }
      busId.outputs = busId.result == kOk ? kBusIdText : kUntouched;
      rows.push_back(busId);
    }
  }
  rows.push_back({"Uuid_0", Step::Uuid, 0, Call::Uuid, kOk, kNoLine, kUuidText,
                  kOk, Next::Recovers});
  for (int32_t a : {1, 2, 3, 7, 15, 999, 12345}) {
    rows.push_back({Name("Uuid", a), Step::Uuid, a, Call::Uuid, kFail,
                    kUuidLine, kUntouched, kOk, Next::Recovers});
  }
  rows.push_back({"UuidUnterminated", Step::UuidUnterminated, 0, Call::Uuid,
                  kFail, kUuidLine, kUntouched, kOk, Next::Recovers});
  return rows;
}

const char *CallName(Call call) {
  switch (call) {
    case Call::Metrics:
      return "GetMetrics";
    case Call::Memory:
      return "GetUsedMemoryPercent";
    case Call::Samples:
      return "GetSamplesBounded";
    case Call::MemoryBytes:
      return "GetMemoryBytes";
    case Call::Uuid:
      return "GetDeviceUuid";
    case Call::BusId:
      return "GetDeviceBusId";
  }
  return "";
}

// Named after the call and the fault: "GetDeviceUuid_LookupForMemory_2".
// GetSamplesBounded's rows run under every reading of NVML's text, the
// others, which read no samples, under one.
std::vector<FaultRow> LaterCallRows(bool samples) {
  std::vector<FaultRow> rows;
  for (FaultRow &row : BuildLaterCallRows()) {
    if ((row.call == Call::Samples) != samples) continue;
    row.name = std::string(CallName(row.call)) + "_" + row.name;
    rows.push_back(row);
  }
  return rows;
}

void SetHealthyUuid(int32_t device) {
  std::string uuid = device == kOrdinal ? kUuid : "GPU-healthy";
  fake_nvml_set_uuid(device, 0, uuid.c_str(), uuid.size() + 1);
}

void SetHealthyMemory(int32_t device) {
  fake_nvml_set_memory(device, 0, 8 * kGiB, 6 * kGiB, 2 * kGiB);
}

void ApplyFault(const FaultRow &row) {
  std::string busId = DefaultBusId(kOrdinal);
  switch (row.step) {
    case Step::CuInit:
      fake_cuda_set_init_result(row.answer);
      break;
    case Step::CuDeviceGetCount:
      fake_cuda_set_count_result(row.answer);
      break;
    case Step::CuDeviceCount:
      fake_cuda_set_device_count(row.answer);
      break;
    case Step::CuDeviceGet:
      fake_cuda_set_device_get_result(kOrdinal, row.answer);
      break;
    case Step::CuDeviceGetPciBusId:
      fake_cuda_set_bus_id_result(kOrdinal, row.answer);
      break;
    case Step::NvmlInit:
      fake_nvml_set_init_result(row.answer);
      break;
    case Step::Lookup:
      fake_nvml_set_lookup(busId.c_str(), row.answer, 0);
      break;
    case Step::LookupNullHandle:
      fake_nvml_set_lookup(busId.c_str(), 0, 1);
      break;
    case Step::SizingGpu:
      fake_nvml_set_sizing(kOrdinal, kGpuSamples, row.answer, kCapacity);
      break;
    case Step::SizingDecoder:
      fake_nvml_set_sizing(kOrdinal, kDecoderSamples, row.answer, kCapacity);
      break;
    case Step::SizingGpuCountZero:
      fake_nvml_set_sizing(kOrdinal, kGpuSamples, 0, 0);
      break;
    case Step::ReadGpu:
      fake_nvml_set_read_result(kOrdinal, kGpuSamples, row.answer);
      break;
    case Step::ReadDecoder:
      fake_nvml_set_read_result(kOrdinal, kDecoderSamples, row.answer);
      break;
    case Step::ReadGpuOverCount: {
      // The whole ring, but a count far above the room it was given.
      std::vector<FakeSample> records;
      for (size_t i = 0; i < kGpuValues.size(); ++i) {
        records.push_back(FakeSample{100 * (i + 1), kGpuValues[i]});
      }
      fake_nvml_queue_read(kOrdinal, kGpuSamples, 0, 9, records.data(),
                           static_cast<uint32_t>(records.size()));
      break;
    }
    case Step::Memory:
      fake_nvml_set_memory(kOrdinal, row.answer, 8 * kGiB, 6 * kGiB, 2 * kGiB);
      break;
    case Step::MemoryTotalZero:
      fake_nvml_set_memory(kOrdinal, 0, 0, 0, 0);
      break;
    case Step::Uuid:
      fake_nvml_set_uuid(kOrdinal, row.answer, kUuid.c_str(), kUuid.size() + 1);
      break;
    case Step::UuidUnterminated: {
      std::string full(NVML_DEVICE_UUID_V2_BUFFER_SIZE, 'f');
      fake_nvml_set_uuid(kOrdinal, 0, full.data(), full.size());
      break;
    }
  }
}

bool IsSizingStep(Step step) {
  return step == Step::SizingGpu || step == Step::SizingDecoder ||
         step == Step::SizingGpuCountZero;
}

void ClearFault(const FaultRow &row) {
  std::string busId = DefaultBusId(kOrdinal);
  fake_cuda_set_init_result(0);
  fake_cuda_set_count_result(0);
  fake_cuda_set_device_count(3);
  fake_cuda_set_device_get_result(kOrdinal, 0);
  fake_cuda_set_bus_id_result(kOrdinal, 0);
  fake_nvml_set_init_result(0);
  fake_nvml_set_lookup(busId.c_str(), 0, 0);
  if (IsSizingStep(row.step)) {
    fake_nvml_set_sizing(kOrdinal, kGpuSamples, 0, kCapacity);
    fake_nvml_set_sizing(kOrdinal, kDecoderSamples, 0, kCapacity);
  }
  fake_nvml_set_read_result(kOrdinal, kGpuSamples, 0);
  fake_nvml_set_read_result(kOrdinal, kDecoderSamples, 0);
  SetHealthyMemory(kOrdinal);
  SetHealthyUuid(kOrdinal);
}

// What one exported call gave back, with outputs that started as sentinels.
struct Answer {
  SamplerResult result;
  std::string line;
  Outputs outputs;
};

Values Written(const std::vector<uint32_t> &array, uint32_t count) {
  if (count == kSentinel) {
    for (uint32_t value : array) EXPECT_EQ(value, kSentinel);
    return std::nullopt;
  }
  EXPECT_LE(count, array.size());
  return std::vector<uint32_t>(array.begin(), array.begin() + count);
}

// The values of a stream of GetSamplesBounded, each newer than the one
// before it; nullopt when nothing of it was written.
Values Written(const std::vector<SamplerSample> &array,
               const SamplerStream &stream) {
  if (stream.count == kSentinel) {
    for (const SamplerSample &s : array) EXPECT_EQ(s.value, kSentinel);
    return std::nullopt;
  }
  EXPECT_LE(stream.count, array.size());
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < stream.count && i < array.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(array[i].timestampUs, array[i - 1].timestampUs);
    }
    values.push_back(array[i].value);
  }
  return values;
}

// The text a call wrote in a room of 96 marked bytes; nullopt when none.
std::optional<std::string> Written(const std::string &room) {
  if (room == std::string(room.size(), '#')) return std::nullopt;
  size_t end = room.find('\0');
  EXPECT_NE(end, std::string::npos) << "unterminated text";
  return room.substr(0, end);
}

class FaultFixture : public SamplerFixture {
 protected:
  FaultFixture() : SamplerFixture(3) {}

  void SetUp() override {
    SamplerFixture::SetUp();
    for (int32_t device = 0; device < 3; ++device) {
      for (int32_t type : {kGpuSamples, kDecoderSamples}) {
        fake_nvml_set_ring_capacity(device, type, kCapacity);
        // Where the sizing call counts what waits, the fake answers it.
        if (!SizingCountsWhatWaits()) {
          fake_nvml_set_sizing(device, type, 0, kCapacity);
        }
      }
      SetHealthyMemory(device);
      uint32_t base = 100 * static_cast<uint32_t>(device);
      for (uint32_t i = 0; i < kGpuValues.size(); ++i) {
        fake_nvml_push_sample(device, kGpuSamples, 100 * (i + 1),
                              base + 11 + i);
      }
      for (uint32_t i = 0; i < kDecoderValues.size(); ++i) {
        fake_nvml_push_sample(device, kDecoderSamples, 150 + 100 * i,
                              base + 21 + i);
      }
    }
  }

  // Host arrays are exactly the capacity long, on the heap, so that a
  // sanitizer sees any write past them.
  static Answer Ask(Sampler *sampler, Call call, int32_t ordinal) {
    Answer answer;
    OutputCapture capture;
    if (call == Call::Metrics) {
      std::vector<uint32_t> gpu(kCapacity, kSentinel);
      std::vector<uint32_t> decoder(kCapacity, kSentinel);
      uint32_t gpuCount = kSentinel, decoderCount = kSentinel;
      answer.result = GetMetrics(sampler, ordinal, gpu.data(), &gpuCount,
                                 decoder.data(), &decoderCount);
      answer.outputs.gpu = Written(gpu, gpuCount);
      answer.outputs.decoder = Written(decoder, decoderCount);
    } else if (call == Call::Memory) {
      float memory = kMemorySentinel;
      answer.result = GetUsedMemoryPercent(sampler, ordinal, &memory);
      if (memory != kMemorySentinel) answer.outputs.memory = memory;
    } else if (call == Call::Samples) {
      SamplerSample sentinel = {kSentinel, kSentinel};
      std::vector<SamplerSample> gpu(kCapacity, sentinel);
      std::vector<SamplerSample> decoder(kCapacity, sentinel);
      SamplerStream gpuStream = {gpu.data(), kCapacity, kSentinel,
                                 static_cast<SamplerResult>(kSentinel)};
      SamplerStream decoderStream = {decoder.data(), kCapacity, kSentinel,
                                     static_cast<SamplerResult>(kSentinel)};
      answer.result =
          GetSamplesBounded(sampler, ordinal, &gpuStream, &decoderStream);
      answer.outputs.gpu = Written(gpu, gpuStream);
      answer.outputs.decoder = Written(decoder, decoderStream);
      const SamplerResult untouched = static_cast<SamplerResult>(kSentinel);
      if (gpuStream.result != untouched) {
        answer.outputs.gpuResult = gpuStream.result;
      }
      if (decoderStream.result != untouched) {
        answer.outputs.decoderResult = decoderStream.result;
      }
    } else if (call == Call::MemoryBytes) {
      uint64_t used = kSentinel, total = kSentinel;
      answer.result = GetMemoryBytes(sampler, ordinal, &used, &total);
      if (used != kSentinel) answer.outputs.usedBytes = used;
      EXPECT_EQ(total, answer.result == SAMPLER_SUCCESS ? 8 * kGiB
                                                        : uint64_t{kSentinel});
    } else {
      std::string room(NVML_DEVICE_UUID_V2_BUFFER_SIZE, '#');
      answer.result =
          call == Call::Uuid
              ? GetDeviceUuid(sampler, ordinal, &room[0],
                              static_cast<uint32_t>(room.size()))
              : GetDeviceBusId(sampler, ordinal, &room[0],
                               static_cast<uint32_t>(room.size()));
      answer.outputs.text = Written(room);
    }
    answer.line = capture.Stop();
    return answer;
  }
};

void ExpectOutputs(const Outputs &actual, const Outputs &expected) {
  EXPECT_EQ(actual.gpu, expected.gpu);
  EXPECT_EQ(actual.decoder, expected.decoder);
  EXPECT_EQ(actual.memory, expected.memory);
  EXPECT_EQ(actual.gpuResult, expected.gpuResult);
  EXPECT_EQ(actual.decoderResult, expected.decoderResult);
  EXPECT_EQ(actual.usedBytes, expected.usedBytes);
  EXPECT_EQ(actual.text, expected.text);
}

// What a call that succeeds writes, where it is no stream of samples.
Outputs Healthy(Call call) {
  Outputs outputs;
  if (call == Call::Memory) outputs.memory = 25.0f;
  if (call == Call::MemoryBytes) outputs.usedBytes = 2 * kGiB;
  if (call == Call::Uuid) outputs.text = kUuid;
  if (call == Call::BusId) outputs.text = kBusId;
  return outputs;
}

class FaultTableTest : public RowsUnderEachReading<FaultFixture, FaultRow> {};

// Both calls together hand over each ring sample exactly once.
void ExpectEachOnce(const Values &first, const Values &next,
                    const std::vector<uint32_t> &ring) {
  std::vector<uint32_t> all = first.value_or(std::vector<uint32_t>{});
  ASSERT_TRUE(next.has_value());
  all.insert(all.end(), next->begin(), next->end());
  EXPECT_EQ(all, ring);
}

TEST_P(FaultTableTest, AnswerAndRecovery) {
  const FaultRow &row = this->row();
  ApplyFault(row);
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);

  Answer first = Ask(sampler, row.call, kOrdinal);
  EXPECT_EQ(first.result, row.result);
  EXPECT_EQ(first.line, row.line);
  ExpectOutputs(first.outputs, row.outputs);

  Answer neighbour = Ask(sampler, row.call, kNeighbour);
  EXPECT_EQ(neighbour.result, row.neighbour);
  if (row.neighbour == SAMPLER_SUCCESS) {
    EXPECT_EQ(neighbour.line, kNoLine);
  }

  ClearFault(row);
  Answer next = Ask(sampler, row.call, kOrdinal);
  if (row.next == Next::Stays) {
    EXPECT_EQ(next.result, first.result);
    EXPECT_EQ(next.line, first.line);
    ExpectOutputs(next.outputs, row.outputs);  // what the first call wrote
  } else {
    EXPECT_EQ(next.result, SAMPLER_SUCCESS);
    EXPECT_EQ(next.line, kNoLine);
    if (row.call == Call::Metrics || row.call == Call::Samples) {
      ExpectEachOnce(first.outputs.gpu, next.outputs.gpu, kGpuValues);
      ExpectEachOnce(first.outputs.decoder, next.outputs.decoder,
                     kDecoderValues);
      // Prepared streams are not prepared again.
      uint64_t gpuSizing = fake_nvml_sizing_calls(kOrdinal, kGpuSamples);
      uint64_t decoderSizing =
          fake_nvml_sizing_calls(kOrdinal, kDecoderSamples);
      EXPECT_EQ(Ask(sampler, row.call, kOrdinal).result, SAMPLER_SUCCESS);
      EXPECT_EQ(fake_nvml_sizing_calls(kOrdinal, kGpuSamples), gpuSizing);
      EXPECT_EQ(fake_nvml_sizing_calls(kOrdinal, kDecoderSamples),
                decoderSizing);
    } else {
      ExpectOutputs(next.outputs, Healthy(row.call));
    }
  }

  // A sampler made once the driver is healthy again works in full.
  Sampler *fresh = CreateSampler();
  ASSERT_NE(fresh, nullptr);
  Answer again = Ask(fresh, row.call, kOrdinal);
  EXPECT_EQ(again.result, SAMPLER_SUCCESS);
  EXPECT_EQ(again.line, kNoLine);

  DisposeSampler(fresh);
  DisposeSampler(sampler);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryVendorAnswer, FaultTableTest,
                         ::testing::Combine(::testing::ValuesIn(Rows()),
                                            EveryReading()),
                         RowAndReadingName<FaultRow>());
INSTANTIATE_TEST_SUITE_P(
    LaterCalls, FaultTableTest,
    ::testing::Combine(::testing::ValuesIn(LaterCallRows(true)),
                       EveryReading()),
    RowAndReadingName<FaultRow>());
INSTANTIATE_TEST_SUITE_P(
    LaterCallsWithoutSamples, FaultTableTest,
    ::testing::Combine(::testing::ValuesIn(LaterCallRows(false)),
                       ::testing::Values(FAKE_NVML_READING_RING)),
    RowAndReadingName<FaultRow>());

}  // namespace
