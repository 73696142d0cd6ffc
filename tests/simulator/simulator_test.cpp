// The simulated driver as gpusampler-watch uses it: loaded by full path
// before the library, which then binds it for the driver. The library is
// reached through its exports only; the simulator's vendor calls are also
// called directly where the library hides what they answer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "host_library.h"
#include "output_capture.h"
#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"
#include "vendor/nvml_info_api.h"

namespace {

const char *const kSettings[] = {
    "GPUSAMPLER_SIM_DEVICES",  "GPUSAMPLER_SIM_NO_DECODER",
    "GPUSAMPLER_SIM_LOST",     "GPUSAMPLER_SIM_STEP_US",
    "GPUSAMPLER_SIM_START_US", "GPUSAMPLER_SIM_PERIOD_US",
    "GPUSAMPLER_SIM_DECODER_READ_FAILS", "GPUSAMPLER_SIM_RECORD",
    "GPUSAMPLER_SIM_DRIVER",   "GPUSAMPLER_SIM_SPEEDS",
    "GPUSAMPLER_SIM_NO_KERNEL_DRIVER", "CUDA_DEVICE_ORDER",
    "CUDA_VISIBLE_DEVICES"};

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
  nvmlReturn_t (*nvmlShutdown)(void);
  nvmlReturn_t (*nvmlDeviceGetHandleByPciBusId_v2)(const char *,
                                                   nvmlDevice_t *);
  nvmlReturn_t (*nvmlDeviceGetMemoryInfo)(nvmlDevice_t, nvmlMemory_t *);
  nvmlReturn_t (*nvmlDeviceGetSamples)(nvmlDevice_t, nvmlSamplingType_t,
                                       unsigned long long, nvmlValueType_t *,
                                       unsigned int *, nvmlSample_t *);
  // What other hosts of the driver ask (NVIDIA's pynvml among them).
  nvmlReturn_t (*nvmlInitWithFlags)(unsigned int);
  nvmlReturn_t (*nvmlDeviceGetCount_v2)(unsigned int *);
  nvmlReturn_t (*nvmlDeviceGetHandleByIndex_v2)(unsigned int, nvmlDevice_t *);
  nvmlReturn_t (*nvmlDeviceGetName)(nvmlDevice_t, char *, unsigned int);
  nvmlReturn_t (*nvmlDeviceGetUUID)(nvmlDevice_t, char *, unsigned int);
  nvmlReturn_t (*nvmlDeviceGetPciInfo_v3)(nvmlDevice_t, nvmlPciInfo_t *);
  nvmlReturn_t (*nvmlSystemGetDriverVersion)(char *, unsigned int);
  const char *(*nvmlErrorString)(nvmlReturn_t);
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
    Bind(nvml, "nvmlShutdown", &l.vendor.nvmlShutdown);
    Bind(nvml, "nvmlDeviceGetHandleByPciBusId_v2",
         &l.vendor.nvmlDeviceGetHandleByPciBusId_v2);
    Bind(nvml, "nvmlDeviceGetMemoryInfo", &l.vendor.nvmlDeviceGetMemoryInfo);
    Bind(nvml, "nvmlDeviceGetSamples", &l.vendor.nvmlDeviceGetSamples);
    Bind(nvml, "nvmlInitWithFlags", &l.vendor.nvmlInitWithFlags);
    Bind(nvml, "nvmlDeviceGetCount_v2", &l.vendor.nvmlDeviceGetCount_v2);
    Bind(nvml, "nvmlDeviceGetHandleByIndex_v2",
         &l.vendor.nvmlDeviceGetHandleByIndex_v2);
    Bind(nvml, "nvmlDeviceGetName", &l.vendor.nvmlDeviceGetName);
    Bind(nvml, "nvmlDeviceGetUUID", &l.vendor.nvmlDeviceGetUUID);
    Bind(nvml, "nvmlDeviceGetPciInfo_v3", &l.vendor.nvmlDeviceGetPciInfo_v3);
    Bind(nvml, "nvmlSystemGetDriverVersion",
         &l.vendor.nvmlSystemGetDriverVersion);
    Bind(nvml, "nvmlErrorString", &l.vendor.nvmlErrorString);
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

  // The CUDA ordinal of the device at `place` in PCI order (the place the
  // machine's settings name devices by, bus 0x10 first), or -1.
  int CudaOrdinalOf(int place) {
    char expected[16];
    snprintf(expected, sizeof expected, "0000:%02x:00.0", 0x10 + place);
    int count = 0;
    EXPECT_EQ(vendor().cuDeviceGetCount(&count), CUDA_SUCCESS);
    for (int ordinal = 0; ordinal < count; ++ordinal) {
      if (BusId(ordinal) == expected) return ordinal;
    }
    return -1;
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
  const int device = CudaOrdinalOf(1);
  uint32_t history = 0;
  ASSERT_EQ(Poll(device, &history), SAMPLER_SUCCESS);
  EXPECT_GT(history, 0u);
  EXPECT_LE(history, 100u);
  uint32_t total = 0, busiest = 0;
  for (int interval = 0; interval < 120; ++interval) {
    uint32_t gpu = 0;
    ASSERT_EQ(Poll(device, &gpu), SAMPLER_SUCCESS);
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
  const int without = CudaOrdinalOf(1);
  EXPECT_EQ(Poll(CudaOrdinalOf(0)), SAMPLER_SUCCESS);
  OutputCapture capture;
  EXPECT_EQ(Poll(without), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(capture.Stop(), "Metric 4 not supported for device with CUDA num: " +
                                std::to_string(without) + "\n");
}

// A host that loads the simulator by itself, with a setting it cannot read:
// the driver does not start and says why in one line, rather than run a
// machine it guessed.
TEST_F(SimulatorTest, BadSettingStopsTheDriverWithOneLine) {
  SetSetting("GPUSAMPLER_SIM_DEVICES", "abc");
  OutputCapture capture(stderr);
  Start();
  EXPECT_EQ(Poll(0), SAMPLER_UNKNOWN_CUDA_DEVICE);
  EXPECT_EQ(capture.Stop(),
            "gpusampler simulator: GPUSAMPLER_SIM_DEVICES: 'abc' is not a "
            "number from 0 to 64\n");
}

TEST_F(SimulatorTest, LostDeviceAnswers15AndTheOtherGoesOn) {
  SetSetting("GPUSAMPLER_SIM_LOST", "0");
  Start();
  const int lost = CudaOrdinalOf(0);
  nvmlMemory_t memory = {};
  EXPECT_EQ(vendor().nvmlDeviceGetMemoryInfo(Handle(lost), &memory),
            NVML_ERROR_GPU_IS_LOST);
  OutputCapture capture;
  EXPECT_EQ(Poll(lost), SAMPLER_FAILURE);
  EXPECT_EQ(capture.Stop(),
            "Failed to get metric 1 with NVML for device with CUDA num: " +
                std::to_string(lost) + "\n");
  EXPECT_EQ(Poll(CudaOrdinalOf(1)), SAMPLER_SUCCESS);
}

// Only the decoder's reads fail: its sizing call, the GPU's reads and the
// other device answer as usual, so the library has GPU samples to hand over
// with its failure.
TEST_F(SimulatorTest, DecoderReadFailsAndTheRestAnswers) {
  SetSetting("GPUSAMPLER_SIM_DECODER_READ_FAILS", "1");
  SetSetting("GPUSAMPLER_SIM_STEP_US", "500000");
  Start();
  const int failing = CudaOrdinalOf(1);
  nvmlValueType_t type;
  unsigned int count = 0;
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(Handle(failing),
                                          NVML_DEC_UTILIZATION_SAMPLES, 0,
                                          &type, &count, nullptr),
            NVML_SUCCESS);
  EXPECT_EQ(count, 100u);
  nvmlSample_t samples[100];
  count = 100;
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(Handle(failing),
                                          NVML_DEC_UTILIZATION_SAMPLES, 0,
                                          &type, &count, samples),
            NVML_ERROR_UNKNOWN);
  count = 100;
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(Handle(failing),
                                          NVML_GPU_UTILIZATION_SAMPLES, 0,
                                          &type, &count, samples),
            NVML_SUCCESS);
  EXPECT_GT(count, 0u);
  OutputCapture capture;
  uint32_t gpu = 0;
  EXPECT_EQ(Poll(failing, &gpu), SAMPLER_FAILURE);
  EXPECT_EQ(capture.Stop(),
            "Failed to get decoding utilization with NVML for device with "
            "CUDA num: " +
                std::to_string(failing) + "\n");
  EXPECT_GT(gpu, 0u);
  EXPECT_EQ(Poll(CudaOrdinalOf(0)), SAMPLER_SUCCESS);
}

TEST_F(SimulatorTest, UsedMemoryIncludesWhatTheDriverReserves) {
  SetSetting("GPUSAMPLER_SIM_STEP_US", "166000");
  Start();
  for (int ordinal : {0, 1}) {
    nvmlDevice_t handle = Handle(ordinal);
    unsigned long long least = ~0ull;
    // A whole load cycle of the GPU, idle phase included.
    for (int step = 0; step < 200; ++step) {
      ASSERT_EQ(Poll(ordinal), SAMPLER_SUCCESS);
      nvmlMemory_t memory = {};
      ASSERT_EQ(vendor().nvmlDeviceGetMemoryInfo(handle, &memory),
                NVML_SUCCESS);
      EXPECT_EQ(memory.free + memory.used, memory.total);
      least = std::min(least, memory.used);
    }
    nvmlMemory_t memory = {};
    ASSERT_EQ(vendor().nvmlDeviceGetMemoryInfo(handle, &memory), NVML_SUCCESS);
    EXPECT_GE(least, memory.total / 32) << ordinal;
  }
}

// Once the last reference is gone, NVML answers 1 (uninitialised) to
// everything, whatever else is wrong with the call; a shutdown without a
// reference to drop answers 0, as the real library's does.
TEST_F(SimulatorTest, EveryCallAfterTheLastShutdownAnswersUninitialized) {
  Start();
  nvmlDevice_t handle = Handle(0);
  std::string busId = BusId(0);
  api().disposeSampler(sampler);
  sampler = nullptr;

  nvmlDevice_t found = nullptr;
  EXPECT_EQ(vendor().nvmlDeviceGetHandleByPciBusId_v2(busId.c_str(), &found),
            NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(vendor().nvmlDeviceGetHandleByPciBusId_v2(nullptr, nullptr),
            NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(vendor().nvmlDeviceGetHandleByPciBusId_v2("malformed", &found),
            NVML_ERROR_UNINITIALIZED);
  nvmlMemory_t memory = {};
  EXPECT_EQ(vendor().nvmlDeviceGetMemoryInfo(handle, &memory),
            NVML_ERROR_UNINITIALIZED);
  nvmlValueType_t valueType = 0;
  unsigned int count = 100;
  nvmlSample_t samples[100];
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(handle, NVML_GPU_UTILIZATION_SAMPLES,
                                          0, &valueType, &count, nullptr),
            NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(vendor().nvmlDeviceGetSamples(handle, NVML_GPU_UTILIZATION_SAMPLES,
                                          0, &valueType, &count, samples),
            NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(vendor().nvmlShutdown(), NVML_SUCCESS);
}

bool IsNvidiaUuid(const std::string &text) {
  // GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, in lower-case hex.
  if (text.size() != 40 || text.compare(0, 4, "GPU-") != 0) return false;
  for (size_t i = 4; i < text.size(); ++i) {
    bool dash = i == 12 || i == 17 || i == 22 || i == 27;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// What NVIDIA's Python binding and the monitor's info metrics read: every
// device by index in PCI order, each with its own name and UUID, the same
// in every run, and its bus address, in NVML's wide-domain form.
TEST_F(SimulatorTest, DescribesEachDeviceAsNvmlDoes) {
  SetSetting("GPUSAMPLER_SIM_DEVICES", "3");
  ASSERT_EQ(vendor().nvmlInitWithFlags(0), NVML_SUCCESS);
  unsigned int count = 0;
  ASSERT_EQ(vendor().nvmlDeviceGetCount_v2(&count), NVML_SUCCESS);
  ASSERT_EQ(count, 3u);
  std::set<std::string> names, uuids;
  for (unsigned int index = 0; index < count; ++index) {
    nvmlDevice_t handle = nullptr;
    ASSERT_EQ(vendor().nvmlDeviceGetHandleByIndex_v2(index, &handle),
              NVML_SUCCESS);
    char name[NVML_DEVICE_NAME_BUFFER_SIZE] = {};
    char uuid[NVML_DEVICE_UUID_BUFFER_SIZE] = {};
    ASSERT_EQ(vendor().nvmlDeviceGetName(handle, name, sizeof name),
              NVML_SUCCESS);
    ASSERT_EQ(vendor().nvmlDeviceGetUUID(handle, uuid, sizeof uuid),
              NVML_SUCCESS);
    EXPECT_TRUE(IsNvidiaUuid(uuid)) << uuid;
    names.insert(name);
    uuids.insert(uuid);
    EXPECT_EQ(vendor().nvmlDeviceGetUUID(handle, uuid, 10),
              NVML_ERROR_INSUFFICIENT_SIZE);

    nvmlPciInfo_t pci = {};
    ASSERT_EQ(vendor().nvmlDeviceGetPciInfo_v3(handle, &pci), NVML_SUCCESS);
    EXPECT_EQ(pci.bus, 0x10 + index);
    EXPECT_EQ(pci.pciDeviceId & 0xffffu, 0x10deu);
    nvmlDevice_t byBusId = nullptr;
    EXPECT_EQ(vendor().nvmlDeviceGetHandleByPciBusId_v2(pci.busId, &byBusId),
              NVML_SUCCESS);
    EXPECT_EQ(byBusId, handle) << pci.busId;
    EXPECT_EQ(vendor().nvmlDeviceGetHandleByPciBusId_v2(pci.busIdLegacy,
                                                        &byBusId),
              NVML_SUCCESS);
    EXPECT_EQ(byBusId, handle) << pci.busIdLegacy;
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(uuids.size(), 3u);
  nvmlDevice_t none = nullptr;
  EXPECT_EQ(vendor().nvmlDeviceGetHandleByIndex_v2(3, &none),
            NVML_ERROR_INVALID_ARGUMENT);
  char version[NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE] = {};
  EXPECT_EQ(vendor().nvmlSystemGetDriverVersion(version, sizeof version),
            NVML_SUCCESS);
  EXPECT_STREQ(version, "535.309.01");
  ASSERT_EQ(vendor().nvmlShutdown(), NVML_SUCCESS);

  // A second machine with the same settings is the same machine.
  ASSERT_EQ(vendor().nvmlInitWithFlags(0), NVML_SUCCESS);
  nvmlDevice_t first = nullptr;
  ASSERT_EQ(vendor().nvmlDeviceGetHandleByIndex_v2(0, &first), NVML_SUCCESS);
  char uuid[NVML_DEVICE_UUID_BUFFER_SIZE] = {};
  ASSERT_EQ(vendor().nvmlDeviceGetUUID(first, uuid, sizeof uuid),
            NVML_SUCCESS);
  EXPECT_EQ(uuids.count(uuid), 1u);
  ASSERT_EQ(vendor().nvmlShutdown(), NVML_SUCCESS);
  EXPECT_EQ(vendor().nvmlDeviceGetCount_v2(&count), NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(vendor().nvmlSystemGetDriverVersion(version, sizeof version),
            NVML_ERROR_UNINITIALIZED);
}

TEST_F(SimulatorTest, ErrorStringsAreNvmlsWords) {
  EXPECT_STREQ(vendor().nvmlErrorString(NVML_SUCCESS), "Success");
  EXPECT_STREQ(vendor().nvmlErrorString(NVML_ERROR_UNINITIALIZED),
               "Uninitialized");
  EXPECT_STREQ(vendor().nvmlErrorString(NVML_ERROR_DRIVER_NOT_LOADED),
               "Driver Not Loaded");
  EXPECT_STREQ(vendor().nvmlErrorString(NVML_ERROR_GPU_IS_LOST),
               "GPU is lost");
  EXPECT_STREQ(vendor().nvmlErrorString(12345), "Unknown Error");
}

// A lookup text and what NVML answers: the device found (by NVML's index,
// in PCI order), or an error. The machine has eleven devices, 0000:10:00.0 to 0000:1a:00.0.
struct LookupCase {
  const char *name;
  const char *text;
  nvmlReturn_t answer;
  unsigned int index;  // NVML's, when found
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

class SimulatorLookupTest : public SimulatorTest,
                            public ::testing::WithParamInterface<LookupCase> {};

TEST_P(SimulatorLookupTest, TakesTheFormsNvmlDocuments) {
  SetSetting("GPUSAMPLER_SIM_DEVICES", "11");
  Start();
  const LookupCase &c = GetParam();
  nvmlDevice_t handle = nullptr;
  EXPECT_EQ(vendor().nvmlDeviceGetHandleByPciBusId_v2(c.text, &handle),
            c.answer);
  if (c.answer == NVML_SUCCESS) {
    nvmlDevice_t byIndex = nullptr;
    ASSERT_EQ(vendor().nvmlDeviceGetHandleByIndex_v2(c.index, &byIndex),
              NVML_SUCCESS);
    EXPECT_EQ(handle, byIndex);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BusIds, SimulatorLookupTest,
    ::testing::Values(
        LookupCase{"AsCudaGivesIt", "0000:10:00.0", NVML_SUCCESS, 0},
        LookupCase{"WideDomain", "00000000:11:00.0", NVML_SUCCESS, 1},
        LookupCase{"ShortFields", "0:12:0.0", NVML_SUCCESS, 2},
        LookupCase{"UpperCase", "0000:1A:00.0", NVML_SUCCESS, 10},
        LookupCase{"WithoutFunction", "0000:13:00", NVML_SUCCESS, 3},
        LookupCase{"WithoutDomain", "14:00.0", NVML_SUCCESS, 4},
        LookupCase{"OtherBus", "0000:7f:00.0", NVML_ERROR_NOT_FOUND, 0},
        LookupCase{"OtherDomain", "0001:10:00.0", NVML_ERROR_NOT_FOUND, 0},
        LookupCase{"OtherFunction", "0000:10:00.1", NVML_ERROR_NOT_FOUND, 0},
        LookupCase{"Empty", "", NVML_ERROR_INVALID_ARGUMENT, 0},
        LookupCase{"NotHex", "0000:1g:00.0", NVML_ERROR_INVALID_ARGUMENT, 0},
        LookupCase{"TrailingText", "0000:10:00.0x", NVML_ERROR_INVALID_ARGUMENT,
                   0},
        LookupCase{"TwoFields", "0000:10", NVML_ERROR_INVALID_ARGUMENT, 0},
        LookupCase{"FiveFields", "0000:10:00.0.0", NVML_ERROR_INVALID_ARGUMENT,
                   0},
        LookupCase{"Dashes", "0000-10-00.0", NVML_ERROR_INVALID_ARGUMENT, 0},
        LookupCase{"ColonForDot", "0000:10:00:0", NVML_ERROR_INVALID_ARGUMENT,
                   0},
        LookupCase{"FieldTooWide", "100000000:10:00.0",
                   NVML_ERROR_INVALID_ARGUMENT, 0},
        LookupCase{"Null", nullptr, NVML_ERROR_INVALID_ARGUMENT, 0}),
    [](const ::testing::TestParamInfo<LookupCase> &info) {
      return std::string(info.param.name);
    });

// Under each reading of NVML's text, the simulator serves every sample
// once, newer than the cursor, in the reading's order; the sizing call
// counts as the reading says.
class SimulatorReadingTest
    : public SimulatorTest,
      public ::testing::WithParamInterface<const char *> {
 protected:
  bool Available() const {
    return std::string(GetParam()).find("available") != std::string::npos;
  }
  bool Unordered() const {
    return std::string(GetParam()).find("unordered") != std::string::npos;
  }
};

TEST_P(SimulatorReadingTest, ReadsServeEverySampleOnce) {
  SetSetting("GPUSAMPLER_SIM_DRIVER", GetParam());
  SetSetting("GPUSAMPLER_SIM_STEP_US", "500000");
  Start();
  nvmlDevice_t handle = Handle(0);
  nvmlValueType_t valueType = 0;
  std::vector<nvmlSample_t> buffer(100);
  unsigned long long cursor = 0;
  std::set<unsigned long long> served;
  int outOfOrder = 0;
  for (int read = 0; read < 300; ++read) {
    unsigned int count = static_cast<unsigned int>(buffer.size());
    nvmlReturn_t answer = vendor().nvmlDeviceGetSamples(
        handle, NVML_GPU_UTILIZATION_SAMPLES, cursor, &valueType, &count,
        buffer.data());
    if (answer == NVML_ERROR_NOT_FOUND) continue;
    ASSERT_EQ(answer, NVML_SUCCESS);
    ASSERT_GT(count, 0u);
    ASSERT_LE(count, buffer.size());
    unsigned long long newest = cursor;
    for (unsigned int i = 0; i < count; ++i) {
      unsigned long long t = buffer[i].timeStamp;
      EXPECT_GT(t, cursor) << "not newer than the cursor";
      EXPECT_TRUE(served.insert(t).second) << "served twice: " << t;
      if (i > 0 && t < buffer[i - 1].timeStamp) ++outOfOrder;
      newest = std::max(newest, t);
    }
    cursor = newest;
  }
  EXPECT_GT(served.size(), 300u);
  if (Unordered()) {
    EXPECT_GT(outOfOrder, 0) << "a read that crossed the ring's first slot";
  } else {
    EXPECT_EQ(outOfOrder, 0);
  }
}

// A ring that has not wrapped yet: its first sample sits in the last slot,
// as in a ring that had been running before, so a read in slot order
// brings it last. Device 1's decoder takes its first sample at the 43rd
// period (a timestamp above 0, which a cursor of 0 lets through); the
// clock stands at the 50th.
TEST_P(SimulatorReadingTest, ReadBeforeTheRingWraps) {
  SetSetting("GPUSAMPLER_SIM_DRIVER", GetParam());
  SetSetting("GPUSAMPLER_SIM_PERIOD_US", "1000");
  SetSetting("GPUSAMPLER_SIM_START_US", "50000");
  SetSetting("GPUSAMPLER_SIM_STEP_US", "0");
  Start();
  nvmlValueType_t valueType = 0;
  std::vector<nvmlSample_t> buffer(100);
  unsigned int count = static_cast<unsigned int>(buffer.size());
  ASSERT_EQ(vendor().nvmlDeviceGetSamples(Handle(CudaOrdinalOf(1)),
                                          NVML_DEC_UTILIZATION_SAMPLES, 0,
                                          &valueType, &count, buffer.data()),
            NVML_SUCCESS);
  std::vector<unsigned long long> stamps;
  for (unsigned int i = 0; i < count; ++i) {
    stamps.push_back(buffer[i].timeStamp);
  }
  std::vector<unsigned long long> expected;
  for (unsigned long long k = 43; k <= 50; ++k) expected.push_back(k * 1000);
  if (Unordered()) {
    std::rotate(expected.begin(), expected.begin() + 1, expected.end());
  }
  EXPECT_EQ(stamps, expected);
}

TEST_P(SimulatorReadingTest, SizingCallCountsAsTheReadingSays) {
  SetSetting("GPUSAMPLER_SIM_DRIVER", GetParam());
  // The first sample is taken at time 0, which no cursor is older than:
  // the rings start with nothing to read.
  SetSetting("GPUSAMPLER_SIM_START_US", "0");
  SetSetting("GPUSAMPLER_SIM_STEP_US", "1");
  Start();
  nvmlDevice_t handle = Handle(0);
  nvmlValueType_t valueType = 0;
  unsigned int count = 12345;
  nvmlReturn_t answer = vendor().nvmlDeviceGetSamples(
      handle, NVML_GPU_UTILIZATION_SAMPLES, 0, &valueType, &count, nullptr);
  if (Available()) {
    EXPECT_EQ(answer, NVML_ERROR_NOT_FOUND);
  } else {
    EXPECT_EQ(answer, NVML_SUCCESS);
    EXPECT_EQ(count, 100u);
  }

  // A call that moves the clock ten sample periods on: ten samples newer
  // than 0 (a busy GPU), none newer than a cursor in the future.
  api().disposeSampler(sampler);
  SetSetting("GPUSAMPLER_SIM_STEP_US", "1660000");
  Start();
  handle = Handle(0);
  answer = vendor().nvmlDeviceGetSamples(handle, NVML_GPU_UTILIZATION_SAMPLES,
                                         0, &valueType, &count, nullptr);
  ASSERT_EQ(answer, NVML_SUCCESS);
  EXPECT_EQ(count, Available() ? 10u : 100u);
  answer =
      vendor().nvmlDeviceGetSamples(handle, NVML_GPU_UTILIZATION_SAMPLES,
                                    1ull << 50, &valueType, &count, nullptr);
  if (Available()) {
    EXPECT_EQ(answer, NVML_ERROR_NOT_FOUND);
  } else {
    EXPECT_EQ(answer, NVML_SUCCESS);
    EXPECT_EQ(count, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, SimulatorReadingTest,
    ::testing::Values("ring", "available", "unordered", "available-unordered"),
    [](const ::testing::TestParamInfo<const char *> &info) {
      std::string name = info.param;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// CUDA's numbering of a three-device machine (bus 0x10, 0x11, 0x12; by
// default the second is the fastest, then the third, then the first), and
// the devices, by place in PCI order, that CUDA's ordinals 0 up name.
struct NumberingCase {
  const char *name;
  const char *order;    // CUDA_DEVICE_ORDER, "" unset
  const char *visible;  // CUDA_VISIBLE_DEVICES; null unset; "uuid:N" the
                        // UUID of the device at place N
  const char *speeds;   // GPUSAMPLER_SIM_SPEEDS, "" default
  std::vector<int> places;
};

void PrintTo(const NumberingCase &c, std::ostream *os) { *os << c.name; }

class SimulatorNumberingTest
    : public SimulatorTest,
      public ::testing::WithParamInterface<NumberingCase> {
 protected:
  // The UUIDs NVML gives, which CUDA_VISIBLE_DEVICES may name.
  std::string UuidAt(int place) {
    EXPECT_EQ(vendor().nvmlInitWithFlags(0), NVML_SUCCESS);
    nvmlDevice_t handle = nullptr;
    char uuid[NVML_DEVICE_UUID_BUFFER_SIZE] = {};
    EXPECT_EQ(vendor().nvmlDeviceGetHandleByIndex_v2(
                  static_cast<unsigned int>(place), &handle),
              NVML_SUCCESS);
    EXPECT_EQ(vendor().nvmlDeviceGetUUID(handle, uuid, sizeof uuid),
              NVML_SUCCESS);
    EXPECT_EQ(vendor().nvmlShutdown(), NVML_SUCCESS);
    return uuid;
  }

  // CUDA_VISIBLE_DEVICES as the case gives it, UUIDs filled in.
  std::string Visible(const char *pattern) {
    std::string text = pattern;
    for (size_t at; (at = text.find("uuid:")) != std::string::npos;) {
      text.replace(at, 6, UuidAt(text[at + 5] - '0'));
    }
    return text;
  }

  // Set, even when empty: an empty list hides every device.
  static bool SetVisible(const std::string &value) {
#if defined(_WIN32)
    if (value.empty()) return false;  // Windows has no empty variables
    _putenv_s("CUDA_VISIBLE_DEVICES", value.c_str());
#else
    setenv("CUDA_VISIBLE_DEVICES", value.c_str(), 1);
#endif
    return true;
  }
};

// What the record says each stream made: (bus id, stream) -> made, sum.
std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>>
ReadRecord(const std::string &path) {
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>>
      made;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::map<std::string, std::string> field;
    for (std::string word; fields >> word;) {
      size_t equals = word.find('=');
      field[word.substr(0, equals)] = word.substr(equals + 1);
    }
    made[{field["bus"], field["stream"]}] = {std::stoull(field["made"]),
                                             std::stoull(field["sum"])};
  }
  return made;
}

// Ordinal N's samples and memory are those of the device CUDA calls N:
// its bus id, what the simulator's record says that device made, and what
// NVML says of its memory.
TEST_P(SimulatorNumberingTest, EachOrdinalReadsTheDeviceCudaCallsSo) {
  const NumberingCase &c = GetParam();
  SetSetting("GPUSAMPLER_SIM_DEVICES", "3");
  SetSetting("GPUSAMPLER_SIM_STEP_US", "100000");
  SetSetting("GPUSAMPLER_SIM_SPEEDS", c.speeds);
  SetSetting("CUDA_DEVICE_ORDER", c.order);
  if (c.visible != nullptr && !SetVisible(Visible(c.visible))) {
    GTEST_SKIP() << "an empty variable";
  }
  std::string record = ::testing::TempDir() + "numbering-" + c.name + ".txt";
  SetSetting("GPUSAMPLER_SIM_RECORD", record.c_str());
  Start();
  if (c.places.empty()) {
    EXPECT_EQ(vendor().cuInit(0), 100);  // CUDA_ERROR_NO_DEVICE
    int count = -1;
    EXPECT_EQ(vendor().cuDeviceGetCount(&count), 3);  // not initialised
    EXPECT_EQ(Poll(0), SAMPLER_UNKNOWN_CUDA_DEVICE);
    return;
  }
  int count = 0;
  ASSERT_EQ(vendor().cuDeviceGetCount(&count), CUDA_SUCCESS);
  ASSERT_EQ(count, static_cast<int>(c.places.size()));
  std::vector<std::string> busIds;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    char expected[16];
    snprintf(expected, sizeof expected, "0000:%02x:00.0",
             0x10 + c.places[ordinal]);
    busIds.push_back(BusId(ordinal));
    EXPECT_EQ(busIds.back(), expected) << "CUDA ordinal " << ordinal;
  }
  EXPECT_EQ(Poll(count), SAMPLER_UNKNOWN_CUDA_DEVICE);

  // What each ordinal was handed after the first memory question, which
  // is where the record starts counting.
  std::vector<uint64_t> gpuCount(count), gpuSum(count), decCount(count),
      decSum(count);
  for (int round = 0; round < 40; ++round) {
    for (int ordinal = 0; ordinal < count; ++ordinal) {
      uint32_t gpu[128], dec[128], g = 0, d = 0;
      ASSERT_EQ(api().getMetricsBounded(sampler, ordinal, gpu, 128, &g, dec,
                                        128, &d),
                SAMPLER_SUCCESS);
      if (round == 0) continue;
      gpuCount[ordinal] += g;
      decCount[ordinal] += d;
      for (uint32_t i = 0; i < g; ++i) gpuSum[ordinal] += gpu[i];
      for (uint32_t i = 0; i < d; ++i) decSum[ordinal] += dec[i];
    }
    for (int ordinal = 0; ordinal < count; ++ordinal) {
      float percent = -1;
      ASSERT_EQ(api().getUsedMemoryPercent(sampler, ordinal, &percent),
                SAMPLER_SUCCESS);
      nvmlMemory_t memory = {};
      ASSERT_EQ(vendor().nvmlDeviceGetMemoryInfo(Handle(ordinal), &memory),
                NVML_SUCCESS);
      nvmlDevice_t byIndex = nullptr;
      ASSERT_EQ(vendor().nvmlDeviceGetHandleByIndex_v2(
                    static_cast<unsigned int>(c.places[ordinal]), &byIndex),
                NVML_SUCCESS);
      EXPECT_EQ(Handle(ordinal), byIndex) << "CUDA ordinal " << ordinal;
      EXPECT_FLOAT_EQ(percent, static_cast<float>(memory.used) /
                                   static_cast<float>(memory.total) * 100.0f);
    }
  }
  api().disposeSampler(sampler);
  sampler = nullptr;

  auto made = ReadRecord(record);
  remove(record.c_str());
  ASSERT_EQ(made.size(), 6u) << "every device of the machine, both streams";
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    auto gpu = made[{busIds[ordinal], "gpu"}];
    auto dec = made[{busIds[ordinal], "decoder"}];
    EXPECT_GT(gpu.first + dec.first, 0u) << busIds[ordinal];
    EXPECT_EQ(gpuCount[ordinal], gpu.first) << "CUDA ordinal " << ordinal;
    EXPECT_EQ(gpuSum[ordinal], gpu.second) << "CUDA ordinal " << ordinal;
    EXPECT_EQ(decCount[ordinal], dec.first) << "CUDA ordinal " << ordinal;
    EXPECT_EQ(decSum[ordinal], dec.second) << "CUDA ordinal " << ordinal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Numbering, SimulatorNumberingTest,
    ::testing::Values(
        NumberingCase{"FastestFirstByDefault", "", nullptr, "", {1, 2, 0}},
        NumberingCase{"FastestFirstNamed", "FASTEST_FIRST", nullptr, "",
                      {1, 2, 0}},
        NumberingCase{"ByBusId", "PCI_BUS_ID", nullptr, "", {0, 1, 2}},
        NumberingCase{"EqualSpeedsKeepBusOrder", "", nullptr, "5,5,9",
                      {2, 0, 1}},
        NumberingCase{"VisibleIndicesInCudaOrder", "", "2,0", "", {0, 1}},
        NumberingCase{"VisibleIndicesByBus", "PCI_BUS_ID", "2,0", "", {2, 0}},
        NumberingCase{"VisibleByUuid", "", "uuid:2,0", "", {2, 1}},
        NumberingCase{"VisibleStopsAtAnIndexTooLarge", "", "1,7,0", "", {2}},
        NumberingCase{"VisibleStopsAtAnUnknownUuid", "", "0,GPU-0000,2", "",
                      {1}},
        NumberingCase{"VisibleStopsAtARepeat", "PCI_BUS_ID", "1,1,2", "",
                      {1}},
        NumberingCase{"VisibleMinusOneHidesAll", "", "-1", "", {}},
        NumberingCase{"VisibleEmptyHidesAll", "", "", "", {}}),
    [](const ::testing::TestParamInfo<NumberingCase> &info) {
      return std::string(info.param.name);
    });

// The machines on which CUDA finds nothing: cuInit answers 100, as the
// real driver does, and NVML's init says whether the driver runs.
TEST_F(SimulatorTest, MachinesWithoutAWorkingDevice) {
  struct Machine {
    const char *setting;
    const char *value;
    nvmlReturn_t nvmlInit;
  } machines[] = {
      {"GPUSAMPLER_SIM_DEVICES", "0", NVML_SUCCESS},
      {"GPUSAMPLER_SIM_NO_KERNEL_DRIVER", "1", NVML_ERROR_DRIVER_NOT_LOADED},
  };
  for (const Machine &m : machines) {
    SetUp();
    SetSetting(m.setting, m.value);
    Start();
    EXPECT_EQ(vendor().cuInit(0), 100) << m.setting;
    int count = -1;
    EXPECT_EQ(vendor().cuDeviceGetCount(&count), 3) << m.setting;
    EXPECT_EQ(vendor().cuDeviceGetCount(nullptr), 3) << m.setting;
    EXPECT_EQ(Poll(0), SAMPLER_UNKNOWN_CUDA_DEVICE) << m.setting;
    EXPECT_EQ(vendor().nvmlInitWithFlags(0), m.nvmlInit) << m.setting;
    if (m.nvmlInit == NVML_SUCCESS) {
      unsigned int devices = 9;
      EXPECT_EQ(vendor().nvmlDeviceGetCount_v2(&devices), NVML_SUCCESS);
      EXPECT_EQ(devices, 0u);
    }
    EXPECT_EQ(vendor().nvmlShutdown(), NVML_SUCCESS) << m.setting;
    api().disposeSampler(sampler);
    sampler = nullptr;
  }
}

TEST_F(SimulatorTest, SpeedsNeedOneForEachDevice) {
  for (const char *speeds : {"1000", "1,2,3", "0,5", "5,x"}) {
    SetSetting("GPUSAMPLER_SIM_SPEEDS", speeds);
    OutputCapture capture(stderr);
    EXPECT_EQ(vendor().cuInit(0), 1) << speeds;
    EXPECT_EQ(capture.Stop(),
              std::string("gpusampler simulator: GPUSAMPLER_SIM_SPEEDS: '") +
                  speeds +
                  "' is not 2 speeds from 1 to 1000000, one for each device "
                  "in PCI order, separated by commas\n");
  }
}

}  // namespace
