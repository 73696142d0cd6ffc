// The simulated driver as gpusampler-watch uses it: loaded by full path
// before the library, which then binds it for the driver. The library is
// reached through its exports only; the simulator's vendor calls are also
// called directly where the library hides what they answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "host_library.h"
#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"

namespace {

const char *const kSettings[] = {
    "GPUSAMPLER_SIM_DEVICES", "GPUSAMPLER_SIM_NO_DECODER",
    "GPUSAMPLER_SIM_LOST", "GPUSAMPLER_SIM_STEP_US", "GPUSAMPLER_SIM_START_US",
    "GPUSAMPLER_SIM_PERIOD_US", "GPUSAMPLER_SIM_DECODER_READ_FAILS"};

void SetSetting(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  if (*value == '\0') {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
#endif
}

// The simulator's own exports, for what the library does not pass on.
struct Vendor {
  CUresult (*cuInit)(unsigned int);
  CUresult (*cuDeviceGetCount)(int *);
  CUresult (*cuDeviceGet)(CUdevice *, int);
  CUresult (*cuDeviceGetPCIBusId)(char *, int, CUdevice);
  nvmlReturn_t (*nvmlDeviceGetHandleByPciBusId_v2)(const char *,
                                                   nvmlDevice_t *);
  nvmlReturn_t (*nvmlDeviceGetMemoryInfo)(nvmlDevice_t, nvmlMemory_t *);
  nvmlReturn_t (*nvmlDeviceGetSamples)(nvmlDevice_t, nvmlSamplingType_t,
                                       unsigned long long, nvmlValueType_t *,
                                       unsigned int *, nvmlSample_t *);
};

template <typename Function>
void Bind(void *module, const char *name, Function *function) {
  void *address = host::FindSymbol(module, name);
  ASSERT_NE(address, nullptr) << name;
  *function = reinterpret_cast<Function>(address);
}

struct Loaded {
  host::SamplerApi api;
  Vendor vendor;
};

// Loaded once per process, as a host does.
const Loaded &Load() {
  static Loaded loaded = [] {
    Loaded l = {};
    std::string error;
    EXPECT_TRUE(host::PreloadSimulator(SIMULATOR_DIR, &error)) << error;
    EXPECT_TRUE(host::LoadSamplerApi(LIBRARY_PATH, &l.api, &error)) << error;
    void *nvml = host::OpenModule(
        host::JoinPath(SIMULATOR_DIR, host::kNvmlFile), &error);
    void *cuda = host::OpenModule(
        host::JoinPath(SIMULATOR_DIR, host::kCudaFile), &error);
    Bind(cuda, "cuInit", &l.vendor.cuInit);
    Bind(cuda, "cuDeviceGetCount", &l.vendor.cuDeviceGetCount);
    Bind(cuda, "cuDeviceGet", &l.vendor.cuDeviceGet);
    Bind(cuda, "cuDeviceGetPCIBusId", &l.vendor.cuDeviceGetPCIBusId);
    Bind(nvml, "nvmlDeviceGetHandleByPciBusId_v2",
         &l.vendor.nvmlDeviceGetHandleByPciBusId_v2);
    Bind(nvml, "nvmlDeviceGetMemoryInfo", &l.vendor.nvmlDeviceGetMemoryInfo);
    Bind(nvml, "nvmlDeviceGetSamples", &l.vendor.nvmlDeviceGetSamples);
    return l;
  }();
  return loaded;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : kSettings) SetSetting(name, "");
  }
  void TearDown() override {
    if (sampler != nullptr) api().disposeSampler(sampler);
  }

  // Settings are read when the machine starts: at the sampler's creation.
  void Start() {
    sampler = api().createSampler();
    ASSERT_NE(sampler, nullptr);
  }

  static const host::SamplerApi &api() { return Load().api; }
  static const Vendor &vendor() { return Load().vendor; }

  SamplerResult Poll(int32_t device, uint32_t *gpuCount = nullptr,
                     uint32_t *decoderCount = nullptr) {
    uint32_t gpu[128], decoder[128], g = 0, d = 0;
    SamplerResult result = api().getMetricsBounded(sampler, device, gpu, 128,
                                                   &g, decoder, 128, &d);
    if (gpuCount != nullptr) *gpuCount = g;
    if (decoderCount != nullptr) *decoderCount = d;
    return result;
  }

  std::string BusId(int ordinal) {
    CUdevice device = 0;
    char text[CUDA_PCI_BUS_ID_LENGTH] = {};
    EXPECT_EQ(vendor().cuDeviceGet(&device, ordinal), CUDA_SUCCESS);
    EXPECT_EQ(vendor().cuDeviceGetPCIBusId(text, sizeof text, device),
              CUDA_SUCCESS);
    return text;
  }

  nvmlDevice_t Handle(int ordinal) {
    nvmlDevice_t handle = nullptr;
    EXPECT_EQ(vendor().nvmlDeviceGetHandleByPciBusId_v2(BusId(ordinal).c_str(),
                                                        &handle),
              NVML_SUCCESS);
    return handle;
  }

  Sampler *sampler = nullptr;
};

TEST_F(SimulatorTest, DefaultMachineHasTwoDevicesWithDistinctBusIds) {
  Start();
  int count = 0;
  ASSERT_EQ(vendor().cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_NE(BusId(0), BusId(1));
  EXPECT_FALSE(BusId(0).empty());
  EXPECT_NE(Handle(0), Handle(1));

  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Poll(1), SAMPLER_SUCCESS);
  EXPECT_EQ(Poll(2), SAMPLER_UNKNOWN_CUDA_DEVICE);
  float memory = -1;
  EXPECT_EQ(api().getUsedMemoryPercent(sampler, 1, &memory), SAMPLER_SUCCESS);
  EXPECT_GT(memory, 0.0f);
  EXPECT_LE(memory, 100.0f);
}

TEST_F(SimulatorTest, DeviceCountComesFromTheEnvironment) {
  for (int devices : {0, 1, 5}) {
    SetSetting("GPUSAMPLER_SIM_DEVICES", std::to_string(devices).c_str());
    Start();
    for (int ordinal = 0; ordinal < devices; ++ordinal) {
      EXPECT_EQ(Poll(ordinal), SAMPLER_SUCCESS) << devices << " " << ordinal;
    }
    EXPECT_EQ(Poll(devices), SAMPLER_UNKNOWN_CUDA_DEVICE) << devices;
    api().disposeSampler(sampler);
    sampler = nullptr;
  }
}

// With a stepped clock every read moves time on by half a second: the
// rings fill from the driver's history first, then grow with time, the
// GPU goes idle and the decoder works in bursts.
TEST_F(SimulatorTest, SamplesAdvanceWithTheClock) {
  SetSetting("GPUSAMPLER_SIM_STEP_US", "500000");
  Start();
  nvmlDevice_t handle = Handle(0);
  for (nvmlSamplingType_t type :
       {NVML_GPU_UTILIZATION_SAMPLES, NVML_DEC_UTILIZATION_SAMPLES}) {
    nvmlValueType_t valueType = 0;
    unsigned int capacity = 0;
    ASSERT_EQ(vendor().nvmlDeviceGetSamples(handle, type, 0, &valueType,
                                            &capacity, nullptr),
              NVML_SUCCESS);
    EXPECT_EQ(capacity, 100u);

    std::vector<nvmlSample_t> buffer(capacity);
    unsigned long long cursor = 0;
    int withSamples = 0, idle = 0;
    for (int read = 0; read < 240; ++read) {  // two minutes
      unsigned int count = capacity;
      nvmlReturn_t answer = vendor().nvmlDeviceGetSamples(
          handle, type, cursor, &valueType, &count, buffer.data());
      if (answer == NVML_ERROR_NOT_FOUND) {
        ++idle;
        continue;
      }
      ASSERT_EQ(answer, NVML_SUCCESS);
      ASSERT_GT(count, 0u);
      ASSERT_LE(count, capacity);
      ++withSamples;
      for (unsigned int i = 0; i < count; ++i) {
        EXPECT_GT(buffer[i].timeStamp, cursor) << "old or unordered sample";
        EXPECT_EQ(buffer[i].timeStamp % 166000, 0u);
        EXPECT_LE(buffer[i].sampleValue.uiVal, 100u);
        cursor = buffer[i].timeStamp;
      }
    }
    EXPECT_GT(withSamples, 20) << type;
    EXPECT_GT(idle, 10) << type;
  }
}

TEST_F(SimulatorTest, ThroughTheLibraryNewSamplesArriveEachInterval) {
  SetSetting("GPUSAMPLER_SIM_STEP_US", "250000");
  Start();
  uint32_t history = 0;
  ASSERT_EQ(Poll(1, &history), SAMPLER_SUCCESS);
  EXPECT_GT(history, 0u);
  EXPECT_LE(history, 100u);
  uint32_t total = 0, busiest = 0;
  for (int interval = 0; interval < 120; ++interval) {
    uint32_t gpu = 0;
    ASSERT_EQ(Poll(1, &gpu), SAMPLER_SUCCESS);
    total += gpu;
    busiest = gpu > busiest ? gpu : busiest;
  }
  // Each poll is two reads, one step each: 0.5 s, about three samples.
  EXPECT_GT(total, 100u);
  EXPECT_LE(busiest, 4u);
}

TEST_F(SimulatorTest, MemoryInUseMoves) {
  SetSetting("GPUSAMPLER_SIM_STEP_US", "1000000");
  Start();
  std::set<float> seen;
  for (int interval = 0; interval < 60; ++interval) {
    ASSERT_EQ(Poll(0), SAMPLER_SUCCESS);
    float memory = -1;
    ASSERT_EQ(api().getUsedMemoryPercent(sampler, 0, &memory), SAMPLER_SUCCESS);
    EXPECT_GT(memory, 0.0f);
    EXPECT_LT(memory, 100.0f);
    seen.insert(memory);
  }
  EXPECT_GT(seen.size(), 10u);
}

TEST_F(SimulatorTest, DeviceWithoutDecoderSampling) {
  SetSetting("GPUSAMPLER_SIM_NO_DECODER", "1");
  Start();
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Poll(1), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Metric 4 not supported for device with CUDA num: 1\n");
}

// A host that loads the simulator by itself, with a setting it cannot read:
// the driver does not start and says why in one line, rather than run a
// machine it guessed.
TEST_F(SimulatorTest, BadSettingStopsTheDriverWithOneLine) {
  SetSetting("GPUSAMPLER_SIM_DEVICES", "abc");
  ::testing::internal::CaptureStderr();
  Start();
  EXPECT_EQ(Poll(0), SAMPLER_UNKNOWN_CUDA_DEVICE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "gpusampler simulator: GPUSAMPLER_SIM_DEVICES: 'abc' is not a "
            "number from 0 to 64\n");
}

TEST_F(SimulatorTest, LostDeviceAnswers15AndTheOtherGoesOn) {
  SetSetting("GPUSAMPLER_SIM_LOST", "0");
  Start();
  nvmlMemory_t memory = {};
  EXPECT_EQ(vendor().nvmlDeviceGetMemoryInfo(Handle(0), &memory),
            NVML_ERROR_GPU_IS_LOST);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Poll(0), SAMPLER_FAILURE);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to get metric 1 with NVML for device with CUDA num: 0\n");
  EXPECT_EQ(Poll(1), SAMPLER_SUCCESS);
}

// Only the decoder's reads fail: its sizing call, the GPU's reads and the
// other device answer as usual, so the library has GPU samples to hand over
// with its failure.
TEST_F(SimulatorTest, DecoderReadFailsAndTheRestAnswers) {
  SetSetting("GPUSAMPLER_SIM_DECODER_READ_FAILS", "1");
  SetSetting("GPUSAMPLER_SIM_STEP_US", "500000");
  Start();
  nvmlValueType_t type;
  unsigned int count = 0;
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(Handle(1),
                                          NVML_DEC_UTILIZATION_SAMPLES, 0,
                                          &type, &count, nullptr),
            NVML_SUCCESS);
  EXPECT_EQ(count, 100u);
  nvmlSample_t samples[100];
  count = 100;
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(Handle(1),
                                          NVML_DEC_UTILIZATION_SAMPLES, 0,
                                          &type, &count, samples),
            NVML_ERROR_UNKNOWN);
  count = 100;
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(Handle(1),
                                          NVML_GPU_UTILIZATION_SAMPLES, 0,
                                          &type, &count, samples),
            NVML_SUCCESS);
  EXPECT_GT(count, 0u);
  ::testing::internal::CaptureStdout();
  uint32_t gpu = 0;
  EXPECT_EQ(Poll(1, &gpu), SAMPLER_FAILURE);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to get decoding utilization with NVML for device with "
            "CUDA num: 1\n");
  EXPECT_GT(gpu, 0u);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
}

}  // namespace
