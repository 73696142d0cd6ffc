// The library's calls of version 1.1 on the simulated driver, loaded by the
// real loader as a host loads them: the samples with their timestamps, each
// stream's own result, the lines through a handler, and what identifies
// each device. The simulator's own exports tell what the driver holds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host_library.h"
#include "output_capture.h"
#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"

namespace {

const char *const kSettings[] = {
    "GPUSAMPLER_SIM_DEVICES",  "GPUSAMPLER_SIM_NO_DECODER",
    "GPUSAMPLER_SIM_LOST",     "GPUSAMPLER_SIM_STEP_US",
    "GPUSAMPLER_SIM_START_US", "GPUSAMPLER_SIM_DECODER_READ_FAILS",
    "GPUSAMPLER_SIM_SPEEDS",   "CUDA_DEVICE_ORDER",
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

// The library's exports, as a host binds them by name.
struct Library {
  decltype(&CreateSampler) create;
  decltype(&DisposeSampler) dispose;
  decltype(&GetUsedMemoryPercent) usedMemoryPercent;
  decltype(&GetSamplesBounded) samples;
  decltype(&SetDiagnosticHandler) setHandler;
  decltype(&GetDeviceCount) deviceCount;
  decltype(&GetDeviceBusId) busId;
  decltype(&GetDeviceUuid) uuid;
  decltype(&GetMemoryBytes) memoryBytes;
  decltype(&GetLibraryVersion) version;
};

// The simulator's answers, for what the library hands on.
struct Driver {
  CUresult (*cuDeviceGetCount)(int *);
  CUresult (*cuDeviceGet)(CUdevice *, int);
  CUresult (*cuDeviceGetPCIBusId)(char *, int, CUdevice);
  nvmlReturn_t (*nvmlDeviceGetHandleByPciBusId_v2)(const char *,
                                                   nvmlDevice_t *);
  nvmlReturn_t (*nvmlDeviceGetUUID)(nvmlDevice_t, char *, unsigned int);
};

template <typename Function>
void Bind(void *module, const char *name, Function *function) {
  *function = host::FindFunction<Function>(module, name);
  ASSERT_NE(*function, nullptr) << name;
}

struct Loaded {
  Library library;
  Driver driver;
};

// Loaded once per process, the simulator first, as gpusampler-watch does.
const Loaded &Load() {
  static Loaded loaded = [] {
    Loaded l = {};
    std::string error;
    EXPECT_TRUE(host::PreloadSimulator(SIMULATOR_DIR, &error)) << error;
    void *library = host::OpenModule(LIBRARY_PATH, &error);
    EXPECT_NE(library, nullptr) << error;
    Bind(library, "CreateSampler", &l.library.create);
    Bind(library, "DisposeSampler", &l.library.dispose);
    Bind(library, "GetUsedMemoryPercent", &l.library.usedMemoryPercent);
    Bind(library, "GetSamplesBounded", &l.library.samples);
    Bind(library, "SetDiagnosticHandler", &l.library.setHandler);
    Bind(library, "GetDeviceCount", &l.library.deviceCount);
    Bind(library, "GetDeviceBusId", &l.library.busId);
    Bind(library, "GetDeviceUuid", &l.library.uuid);
    Bind(library, "GetMemoryBytes", &l.library.memoryBytes);
    Bind(library, "GetLibraryVersion", &l.library.version);
    void *nvml = host::OpenModule(
        host::JoinPath(SIMULATOR_DIR, host::kNvmlFile), &error);
    void *cuda = host::OpenModule(
        host::JoinPath(SIMULATOR_DIR, host::kCudaFile), &error);
    Bind(cuda, "cuDeviceGetCount", &l.driver.cuDeviceGetCount);
    Bind(cuda, "cuDeviceGet", &l.driver.cuDeviceGet);
    Bind(cuda, "cuDeviceGetPCIBusId", &l.driver.cuDeviceGetPCIBusId);
    Bind(nvml, "nvmlDeviceGetHandleByPciBusId_v2",
         &l.driver.nvmlDeviceGetHandleByPciBusId_v2);
    Bind(nvml, "nvmlDeviceGetUUID", &l.driver.nvmlDeviceGetUUID);
    return l;
  }();
  return loaded;
}

const Library &library() { return Load().library; }
const Driver &driver() { return Load().driver; }

class StreamsAndIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : kSettings) SetSetting(name, "");
  }
  void TearDown() override {
    for (Sampler *s : samplers) library().dispose(s);
  }

  // Settings are read when the machine starts: at a sampler's creation.
  Sampler *Start() {
    Sampler *sampler = library().create();
    EXPECT_NE(sampler, nullptr);
    if (sampler != nullptr) samplers.push_back(sampler);
    return sampler;
  }

  // The CUDA driver's bus id of `ordinal`.
  static std::string CudaBusId(int ordinal) {
    CUdevice device = 0;
    char text[CUDA_PCI_BUS_ID_LENGTH] = {};
    EXPECT_EQ(driver().cuDeviceGet(&device, ordinal), CUDA_SUCCESS);
    EXPECT_EQ(driver().cuDeviceGetPCIBusId(text, sizeof text, device),
              CUDA_SUCCESS);
    return text;
  }

  // The CUDA ordinal of the device at `place` in PCI order (bus 0x10 first).
  static int CudaOrdinalOf(int place) {
    char expected[16];
    snprintf(expected, sizeof expected, "0000:%02x:00.0", 0x10 + place);
    int count = 0;
    EXPECT_EQ(driver().cuDeviceGetCount(&count), CUDA_SUCCESS);
    for (int ordinal = 0; ordinal < count; ++ordinal) {
      if (CudaBusId(ordinal) == expected) return ordinal;
    }
    return -1;
  }

  std::vector<Sampler *> samplers;
};

struct Read {
  SamplerResult result;
  SamplerStream gpu, decoder;
  std::vector<SamplerSample> gpuSamples, decoderSamples;
};

// One call with these rooms.
Read Samples(Sampler *sampler, int32_t cudaNum, uint32_t gpuRoom,
             uint32_t decoderRoom) {
  Read read;
  read.gpuSamples.resize(gpuRoom + 1);
  read.decoderSamples.resize(decoderRoom + 1);
  read.gpu = {read.gpuSamples.data(), gpuRoom, 0, 0};
  read.decoder = {read.decoderSamples.data(), decoderRoom, 0, 0};
  read.result = library().samples(sampler, cudaNum, &read.gpu, &read.decoder);
  read.gpuSamples.resize(read.gpu.count);
  read.decoderSamples.resize(read.decoder.count);
  return read;
}

std::vector<uint64_t> Stamps(const std::vector<SamplerSample> &samples) {
  std::vector<uint64_t> stamps;
  for (const SamplerSample &s : samples) stamps.push_back(s.timestampUs);
  return stamps;
}

// A host reading two samples a call keeps up with the driver, and gets what
// a second sampler reading the whole ring at the end gets over the same
// span: the same timestamps, none twice, none skipped.
TEST_F(StreamsAndIdentityTest, SmallRoomsGetTheSameSamplesAsOneLargeRead) {
  // A call reads both streams: 80 ms, about half a sample, so that two a
  // call catch up with the ring's history.
  SetSetting("GPUSAMPLER_SIM_STEP_US", "40000");
  Sampler *small = Start();
  Sampler *large = Start();
  ASSERT_NE(large, nullptr);
  std::vector<uint64_t> gpu, decoder;
  for (int call = 0; call < 400; ++call) {
    Read read = Samples(small, 0, 2, 2);
    ASSERT_EQ(read.result, SAMPLER_SUCCESS) << call;
    ASSERT_LE(read.gpu.count, 2u);
    for (const SamplerSample &s : read.gpuSamples) {
      EXPECT_LE(s.value, 100u);
      gpu.push_back(s.timestampUs);
    }
    for (const SamplerSample &s : read.decoderSamples) {
      decoder.push_back(s.timestampUs);
    }
  }
  for (size_t i = 1; i < gpu.size(); ++i) {
    ASSERT_LT(gpu[i - 1], gpu[i]) << "GPU sample " << i;
  }
  for (size_t i = 1; i < decoder.size(); ++i) {
    ASSERT_LT(decoder[i - 1], decoder[i]) << "decoder sample " << i;
  }

  Read whole = Samples(large, 0, 256, 256);
  ASSERT_EQ(whole.result, SAMPLER_SUCCESS);
  for (auto [small, large] :
       {std::make_pair(gpu, Stamps(whole.gpuSamples)),
        std::make_pair(decoder, Stamps(whole.decoderSamples))}) {
    ASSERT_FALSE(large.empty());
    ASSERT_FALSE(small.empty());
    // The span both saw: from the large read's oldest to the small reads'
    // newest.
    std::vector<uint64_t> inSpan, largeInSpan;
    for (uint64_t t : small) {
      if (t >= large.front()) inSpan.push_back(t);
    }
    for (uint64_t t : large) {
      if (t <= small.back()) largeInSpan.push_back(t);
    }
    EXPECT_GT(inSpan.size(), 20u) << "the span is too short to tell";
    EXPECT_EQ(inSpan, largeInSpan);
  }
}

// The device without decoder sampling still gives its GPU samples; with no
// room for the decoder, nothing is asked of it and nothing written.
TEST_F(StreamsAndIdentityTest, DeviceWithoutDecoderGivesItsGpuSamples) {
  SetSetting("GPUSAMPLER_SIM_NO_DECODER", "1");
  SetSetting("GPUSAMPLER_SIM_STEP_US", "250000");
  Sampler *sampler = Start();
  const int without = CudaOrdinalOf(1);
  {
    OutputCapture capture;
    Read read = Samples(sampler, without, 128, 128);
    EXPECT_EQ(capture.Stop(),
              "Metric 4 not supported for device with CUDA num: " +
                  std::to_string(without) + "\n");
    EXPECT_EQ(read.result, SAMPLER_METRIC_NOT_SUPPORTED);
    EXPECT_EQ(read.gpu.result, SAMPLER_SUCCESS);
    EXPECT_EQ(read.decoder.result, SAMPLER_METRIC_NOT_SUPPORTED);
    EXPECT_GT(read.gpu.count, 0u) << "the ring's history";
    EXPECT_EQ(read.decoder.count, 0u);
  }
  OutputCapture capture;
  Read read = Samples(sampler, without, 128, 0);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(read.result, SAMPLER_SUCCESS);
  EXPECT_EQ(read.decoder.result, SAMPLER_SUCCESS);
}

// A room of 0 leaves the decoder's samples where they are: the next call
// with room gets them all, the same as a sampler that never skipped.
TEST_F(StreamsAndIdentityTest, DecoderWithoutRoomKeepsItsSamplesForLater) {
  SetSetting("GPUSAMPLER_SIM_STEP_US", "0");
  Sampler *skipping = Start();
  Sampler *reading = Start();
  Read skipped = Samples(skipping, 0, 128, 0);
  ASSERT_EQ(skipped.result, SAMPLER_SUCCESS);
  EXPECT_EQ(skipped.decoder.count, 0u);
  Read later = Samples(skipping, 0, 128, 128);
  Read direct = Samples(reading, 0, 0, 128);
  ASSERT_EQ(later.result, SAMPLER_SUCCESS);
  ASSERT_EQ(direct.result, SAMPLER_SUCCESS);
  EXPECT_GT(later.decoder.count, 0u);
  EXPECT_EQ(Stamps(later.decoderSamples), Stamps(direct.decoderSamples));
}

struct Received {
  std::vector<std::string> lines;
  static void Handle(void *context, const char *line) {
    static_cast<Received *>(context)->lines.push_back(line);
  }
};

TEST_F(StreamsAndIdentityTest, HandlerGetsTheLineAndStandardOutputNothing) {
  SetSetting("GPUSAMPLER_SIM_NO_DECODER", "1");
  Sampler *sampler = Start();
  const int without = CudaOrdinalOf(1);
  Received received;
  ASSERT_EQ(library().setHandler(sampler, Received::Handle, &received),
            SAMPLER_SUCCESS);
  OutputCapture capture;
  Read read = Samples(sampler, without, 128, 128);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(read.decoder.result, SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(received.lines,
            std::vector<std::string>{
                "Metric 4 not supported for device with CUDA num: " +
                std::to_string(without)});
}

// Under every numbering CUDA can give, the library names each ordinal by
// the CUDA driver's bus id and NVML's UUID of that same device.
TEST_F(StreamsAndIdentityTest, IdentitiesFollowCudasNumbering) {
  struct Numbering {
    const char *devices, *order, *visible;
  } const numberings[] = {
      {"", "", ""}, {"3", "", ""}, {"3", "PCI_BUS_ID", ""}, {"3", "", "2,0"}};
  for (const Numbering &n : numberings) {
    SetSetting("GPUSAMPLER_SIM_DEVICES", n.devices);
    SetSetting("CUDA_DEVICE_ORDER", n.order);
    SetSetting("CUDA_VISIBLE_DEVICES", n.visible);
    Sampler *sampler = Start();
    const std::string label = std::string("devices '") + n.devices +
                              "', order '" + n.order + "', visible '" +
                              n.visible + "'";
    int cudaCount = 0;
    ASSERT_EQ(driver().cuDeviceGetCount(&cudaCount), CUDA_SUCCESS);
    int32_t count = -1;
    ASSERT_EQ(library().deviceCount(sampler, &count), SAMPLER_SUCCESS);
    EXPECT_EQ(count, cudaCount) << label;
    if (n.devices[0] == '\0') {
      EXPECT_EQ(count, 2) << "the default machine";
    }
    for (int32_t ordinal = 0; ordinal < count; ++ordinal) {
      char busId[SAMPLER_BUS_ID_ROOM] = {};
      ASSERT_EQ(library().busId(sampler, ordinal, busId, sizeof busId),
                SAMPLER_SUCCESS);
      EXPECT_EQ(busId, CudaBusId(ordinal)) << label << ", " << ordinal;

      nvmlDevice_t handle = nullptr;
      ASSERT_EQ(driver().nvmlDeviceGetHandleByPciBusId_v2(busId, &handle),
                NVML_SUCCESS);
      char nvmlUuid[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
      ASSERT_EQ(driver().nvmlDeviceGetUUID(handle, nvmlUuid, sizeof nvmlUuid),
                NVML_SUCCESS);
      char uuid[SAMPLER_UUID_ROOM] = {};
      ASSERT_EQ(library().uuid(sampler, ordinal, uuid, sizeof uuid),
                SAMPLER_SUCCESS);
      EXPECT_STREQ(uuid, nvmlUuid) << label << ", " << ordinal;
      EXPECT_EQ(std::string(uuid).compare(0, 4, "GPU-"), 0) << uuid;
    }
    char text[SAMPLER_UUID_ROOM] = "untouched";
    EXPECT_EQ(library().busId(sampler, count, text, sizeof text),
              SAMPLER_UNKNOWN_CUDA_DEVICE);
    EXPECT_EQ(library().uuid(sampler, count, text, sizeof text),
              SAMPLER_UNKNOWN_CUDA_DEVICE);
    EXPECT_STREQ(text, "untouched");
    library().dispose(sampler);
    samplers.pop_back();
  }
}

// The bytes are the figures the percent is made of.
TEST_F(StreamsAndIdentityTest, MemoryBytesGiveTheUsedPercent) {
  SetSetting("GPUSAMPLER_SIM_STEP_US", "0");
  Sampler *sampler = Start();
  for (int32_t ordinal : {0, 1}) {
    uint64_t used = 0, total = 0;
    float percent = -1;
    ASSERT_EQ(library().memoryBytes(sampler, ordinal, &used, &total),
              SAMPLER_SUCCESS);
    ASSERT_EQ(library().usedMemoryPercent(sampler, ordinal, &percent),
              SAMPLER_SUCCESS);
    ASSERT_GT(total, 0u);
    EXPECT_GT(used, 0u) << "what the driver reserves";
    EXPECT_LE(used, total);
    EXPECT_NEAR(static_cast<double>(used) * 100.0 / static_cast<double>(total),
                percent, 0.01)
        << ordinal;
  }
}

TEST_F(StreamsAndIdentityTest, LibraryVersionIsOneOneOrLater) {
  EXPECT_GE(library().version(), 10100u);
  EXPECT_LT(library().version(), 20000u) << "a new major would be a new soname";
}

}  // namespace
