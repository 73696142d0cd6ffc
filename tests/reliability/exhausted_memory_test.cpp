// Memory running out at each allocation the library makes when a sampler is
// built and first used: no exception reaches the host, the call says
// Failure (or CreateSampler null), nothing leaks, and the sampler works once
// memory is back. The calls that need no memory work without any.
#include <string>
#include <tuple>
#include <vector>

#include "allocation_counter.h"
#include "driver_fixture.h"

// Beside Shortage's own namespace, where the test names look for it.
void PrintTo(Shortage shortage, std::ostream *os) {
  *os << (shortage == Shortage::Once ? "one allocation fails"
                                     : "every later one fails");
}

namespace {

constexpr int kDevices = 4;
constexpr uint32_t kCapacity = 8;
constexpr uint32_t kSentinel = 0xDEADBEEFu;

class ExhaustedMemoryTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    InstallDevices(kDevices);
    for (int32_t device = 0; device < kDevices; ++device) {
      fake_nvml_set_sizing(device, kGpuSamples, 0, kCapacity);
      fake_nvml_set_sizing(device, kDecoderSamples, 0, kCapacity);
      fake_nvml_push_sample(device, kGpuSamples, 10, 40);
      fake_nvml_push_sample(device, kGpuSamples, 20, 41);
      fake_nvml_push_sample(device, kDecoderSamples, 15, 50);
      fake_nvml_set_memory(device, 0, 1000, 750, 250);
    }
    ASSERT_EQ(LiveCountedAllocations(), 0);
  }

  void TearDown() override {
    EXPECT_EQ(LiveCountedAllocations(), 0) << "the library leaked";
    EXPECT_EQ(fake_nvml_init_references(), 0);
    DriverFixture::TearDown();
  }

  static Sampler *Create(Shortage shortage = Shortage::None, int64_t failAt = 0,
                         int64_t *attempts = nullptr) {
    Sampler *sampler = nullptr;
    EXPECT_NO_THROW(sampler = Counted(attempts, shortage, failAt,
                                      [] { return CreateSampler(); }));
    return sampler;
  }

  static void Dispose(Sampler *sampler) {
    EXPECT_NO_THROW(
        Counted(nullptr, Shortage::None, 0, [&] { DisposeSampler(sampler); }));
  }

  struct Metrics {
    SamplerResult result;
    std::vector<uint32_t> gpu, decoder;
    uint32_t gpuCount = kSentinel, decoderCount = kSentinel;
  };

  static Metrics AskMetrics(Sampler *sampler, int32_t ordinal,
                            Shortage shortage = Shortage::None,
                            int64_t failAt = 0, int64_t *attempts = nullptr) {
    Metrics m;
    m.gpu.assign(kCapacity, kSentinel);
    m.decoder.assign(kCapacity, kSentinel);
    m.result = SAMPLER_FAILURE;
    EXPECT_NO_THROW(m.result = Counted(attempts, shortage, failAt, [&] {
                      return GetMetrics(sampler, ordinal, m.gpu.data(),
                                        &m.gpuCount, m.decoder.data(),
                                        &m.decoderCount);
                    }));
    return m;
  }

  static SamplerResult AskMemory(Sampler *sampler, int32_t ordinal,
                                 float *percent,
                                 Shortage shortage = Shortage::None,
                                 int64_t failAt = 0,
                                 int64_t *attempts = nullptr) {
    SamplerResult result = SAMPLER_FAILURE;
    EXPECT_NO_THROW(result = Counted(attempts, shortage, failAt, [&] {
                      return GetUsedMemoryPercent(sampler, ordinal, percent);
                    }));
    return result;
  }

  // The sampler, with memory back, hands over device 0's samples in full.
  static void ExpectWorks(Sampler *sampler) {
    Metrics m = AskMetrics(sampler, 0);
    EXPECT_EQ(m.result, SAMPLER_SUCCESS);
    EXPECT_EQ(m.gpuCount, 2u);
    EXPECT_EQ(m.gpu[0], 40u);
    EXPECT_EQ(m.gpu[1], 41u);
    EXPECT_EQ(m.decoderCount, 1u);
    EXPECT_EQ(m.decoder[0], 50u);
    float percent = -1.0f;
    EXPECT_EQ(AskMemory(sampler, 0, &percent), SAMPLER_SUCCESS);
    EXPECT_EQ(percent, 25.0f);
  }

  // GetSamplesBounded on `ordinal`, with room for everything.
  struct Samples {
    SamplerResult result;
    SamplerStream gpu, decoder;
    std::vector<SamplerSample> gpuSamples, decoderSamples;
  };

  static Samples AskSamples(Sampler *sampler, int32_t ordinal,
                            Shortage shortage = Shortage::None,
                            int64_t failAt = 0, int64_t *attempts = nullptr) {
    Samples s;
    s.gpuSamples.assign(kCapacity, SamplerSample{kSentinel, kSentinel});
    s.decoderSamples.assign(kCapacity, SamplerSample{kSentinel, kSentinel});
    s.gpu = {s.gpuSamples.data(), kCapacity, kSentinel, 0};
    s.decoder = {s.decoderSamples.data(), kCapacity, kSentinel, 0};
    s.result = SAMPLER_FAILURE;
    EXPECT_NO_THROW(s.result = Counted(attempts, shortage, failAt, [&] {
                      return GetSamplesBounded(sampler, ordinal, &s.gpu,
                                               &s.decoder);
                    }));
    return s;
  }

  struct Points {
    int64_t create = 0, metrics = 0, memory = 0, samples = 0;
  };

  // How many allocations each first call makes, with memory to spare.
  static Points CountPoints() {
    Points points;
    Sampler *sampler = Create(Shortage::None, 0, &points.create);
    AskMetrics(sampler, 0, Shortage::None, 0, &points.metrics);
    Dispose(sampler);
    sampler = Create();
    float percent = 0;
    AskMemory(sampler, 0, &percent, Shortage::None, 0, &points.memory);
    Dispose(sampler);
    sampler = Create();
    AskSamples(sampler, 1, Shortage::None, 0, &points.samples);
    Dispose(sampler);
    return points;
  }
};

TEST_F(ExhaustedMemoryTest, CounterSeesTheLibrarysAllocations) {
  uint64_t driverCalls = InterposedDriverCalls();
  Points points = CountPoints();
  // Building a sampler and first sampling both need the heap, and the
  // library's driver calls pass through the interposer.
  EXPECT_GT(points.create, 0);
  EXPECT_GT(points.metrics, 0);
  EXPECT_GT(InterposedDriverCalls(), driverCalls);
  RecordProperty("create_allocations", static_cast<int>(points.create));
  RecordProperty("metrics_allocations", static_cast<int>(points.metrics));
  RecordProperty("memory_allocations", static_cast<int>(points.memory));
  RecordProperty("samples_allocations", static_cast<int>(points.samples));
  printf(
      "allocation points: CreateSampler %lld, first GetMetrics %lld, "
      "first GetUsedMemoryPercent %lld, first GetSamplesBounded %lld\n",
      static_cast<long long>(points.create),
      static_cast<long long>(points.metrics),
      static_cast<long long>(points.memory),
      static_cast<long long>(points.samples));
}

// Once a sampler is made, the calls of version 1.1 need no memory: with
// none to be had they all answer in full, and GetSamplesBounded, once its
// streams are prepared, too.
TEST_F(ExhaustedMemoryTest, LaterCallsNeedNoMemory) {
  Sampler *sampler = Create();
  ASSERT_NE(sampler, nullptr);
  Samples prepared = AskSamples(sampler, 0);
  EXPECT_EQ(prepared.result, SAMPLER_SUCCESS);
  EXPECT_EQ(prepared.gpu.count, 2u);
  fake_nvml_push_sample(0, kGpuSamples, 30, 42);

  int64_t attempts = -1;
  int32_t count = 0;
  char busId[SAMPLER_BUS_ID_ROOM] = {}, uuid[SAMPLER_UUID_ROOM] = {};
  uint64_t used = 0, total = 0;
  struct Received {
    static void Handle(void *, const char *) {}
  };
  SamplerResult results[6] = {};
  Counted(&attempts, Shortage::FromNow, 1, [&] {
    results[0] = GetDeviceCount(sampler, &count);
    results[1] = GetDeviceBusId(sampler, 2, busId, sizeof busId);
    results[2] = GetDeviceUuid(sampler, 3, uuid, sizeof uuid);
    results[3] = GetMemoryBytes(sampler, 1, &used, &total);
    results[4] = SetDiagnosticHandler(sampler, Received::Handle, nullptr);
    results[5] = SetDiagnosticHandler(sampler, nullptr, nullptr);
    (void)GetLibraryVersion();
  });
  EXPECT_EQ(attempts, 0);
  for (SamplerResult result : results) EXPECT_EQ(result, SAMPLER_SUCCESS);
  EXPECT_EQ(count, kDevices);
  EXPECT_STREQ(busId, "0000:03:00.0");
  EXPECT_STREQ(uuid, "GPU-00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(used, 250u);
  EXPECT_EQ(total, 1000u);

  Samples steady = AskSamples(sampler, 0, Shortage::FromNow, 1, &attempts);
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(steady.result, SAMPLER_SUCCESS);
  ASSERT_EQ(steady.gpu.count, 1u);
  EXPECT_EQ(steady.gpuSamples[0].timestampUs, 30u);
  EXPECT_EQ(steady.gpuSamples[0].value, 42u);
  Dispose(sampler);
}

// A read that fills the buffer, when NVML then counts more, grows it. With
// no memory for that, the call hands over the records in hand, without a
// failure or a line, and the rest come once the buffer can grow.
TEST_F(ExhaustedMemoryTest, BufferThatCannotGrowDeliversWhatItHolds) {
  fake_nvml_set_sizing(0, kGpuSamples, 0, 2);
  Sampler *sampler = Create();
  ASSERT_NE(sampler, nullptr);
  // EXPECT only from here on, so that a failure still disposes of the
  // sampler, and the arrays hold kCapacity values whatever the counts.
  Metrics first = AskMetrics(sampler, 0);
  EXPECT_EQ(first.result, SAMPLER_SUCCESS);
  EXPECT_EQ(first.gpuCount, 2u);

  fake_nvml_set_sizing(0, kGpuSamples, 0, kCapacity);
  for (uint32_t i = 0; i < 5; ++i) {
    fake_nvml_push_sample(0, kGpuSamples, 30 + 10 * i, 42 + i);
  }
  int64_t attempts = 0;
  OutputCapture capture;
  Metrics held = AskMetrics(sampler, 0, Shortage::FromNow, 1, &attempts);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(attempts, 1);  // the growth, refused
  EXPECT_EQ(held.result, SAMPLER_SUCCESS);
  EXPECT_EQ(held.gpuCount, 2u);
  EXPECT_EQ(held.gpu[0], 42u);
  EXPECT_EQ(held.gpu[1], 43u);
  EXPECT_EQ(held.decoderCount, 0u);

  Metrics rest = AskMetrics(sampler, 0);
  EXPECT_EQ(rest.result, SAMPLER_SUCCESS);
  EXPECT_EQ(rest.gpuCount, 3u);
  EXPECT_EQ(rest.gpu[0], 44u);
  EXPECT_EQ(rest.gpu[2], 46u);
  Dispose(sampler);
}

class ExhaustedMemoryShortageTest
    : public ExhaustedMemoryTest,
      public ::testing::WithParamInterface<Shortage> {};

TEST_P(ExhaustedMemoryShortageTest, CreateSampler) {
  Points points = CountPoints();
  for (int64_t n = 1; n <= points.create; ++n) {
    SCOPED_TRACE(n);
    int64_t failed = FailedAllocations();
    Sampler *sampler = Create(GetParam(), n);
    EXPECT_GT(FailedAllocations(), failed);
    if (sampler == nullptr) {
      // Nothing half-built stays behind, NVML included.
      EXPECT_EQ(LiveCountedAllocations(), 0);
      EXPECT_EQ(fake_nvml_init_references(), 0);
      sampler = Create();
      ASSERT_NE(sampler, nullptr);
    }
    ExpectWorks(sampler);
    Dispose(sampler);
    EXPECT_EQ(LiveCountedAllocations(), 0);
  }
}

// The first call of each kind that allocates: it fails at each of its
// allocations, writes nothing, and leaves the sampler working.
struct FirstCall {
  const char *name;
  int64_t (*allocations)();  // how many the call makes, with memory to spare
  // Makes the call under the shortage and checks that it failed cleanly.
  void (*expectRefused)(Sampler *sampler, Shortage shortage, int64_t failAt);
};

void PrintTo(const FirstCall &call, std::ostream *os) { *os << call.name; }

class ExhaustedMemoryFirstCallTest
    : public ExhaustedMemoryTest,
      public ::testing::WithParamInterface<std::tuple<FirstCall, Shortage>> {
 public:
  static const FirstCall kCalls[];

 protected:
  static int64_t MetricsAllocations() { return CountPoints().metrics; }
  static int64_t MemoryAllocations() { return CountPoints().memory; }
  static int64_t SamplesAllocations() { return CountPoints().samples; }

  static void ExpectMetricsRefused(Sampler *sampler, Shortage shortage,
                                   int64_t failAt) {
    Metrics m = AskMetrics(sampler, 0, shortage, failAt);
    EXPECT_EQ(m.result, SAMPLER_FAILURE);
    EXPECT_EQ(m.gpuCount, kSentinel);
    EXPECT_EQ(m.decoderCount, kSentinel);
    // No sample was taken from the driver, so none is lost.
  }

  // Each stream is prepared on its own: the one whose buffer could not be
  // had fails, with nothing written and nothing taken from the driver; the
  // other may deliver. With memory back, device 1 hands over the rest.
  static void ExpectSamplesRefused(Sampler *sampler, Shortage shortage,
                                   int64_t failAt) {
    Samples refused = AskSamples(sampler, 1, shortage, failAt);
    EXPECT_EQ(refused.result, SAMPLER_FAILURE);
    EXPECT_TRUE(refused.gpu.result == SAMPLER_FAILURE ||
                refused.decoder.result == SAMPLER_FAILURE);
    for (const SamplerStream *stream : {&refused.gpu, &refused.decoder}) {
      EXPECT_TRUE(stream->result == SAMPLER_SUCCESS ||
                  stream->result == SAMPLER_FAILURE);
      if (stream->result == SAMPLER_FAILURE) {
        EXPECT_EQ(stream->count, 0u);
        EXPECT_EQ(stream->samples[0].value, kSentinel);
      }
    }
    Samples rest = AskSamples(sampler, 1);
    EXPECT_EQ(rest.result, SAMPLER_SUCCESS);
    EXPECT_EQ(refused.gpu.count + rest.gpu.count, 2u);
    EXPECT_EQ(refused.decoder.count + rest.decoder.count, 1u);
  }

  static void ExpectMemoryRefused(Sampler *sampler, Shortage shortage,
                                  int64_t failAt) {
    float percent = -1.0f;
    EXPECT_EQ(AskMemory(sampler, 0, &percent, shortage, failAt),
              SAMPLER_FAILURE);
    EXPECT_EQ(percent, -1.0f);
  }
};

const FirstCall ExhaustedMemoryFirstCallTest::kCalls[] = {
    {"FirstGetMetrics", MetricsAllocations, ExpectMetricsRefused},
    {"FirstGetUsedMemoryPercent", MemoryAllocations, ExpectMemoryRefused},
    {"FirstGetSamplesBounded", SamplesAllocations, ExpectSamplesRefused},
};

TEST_P(ExhaustedMemoryFirstCallTest, FailsCleanlyAndTheSamplerWorksAfter) {
  const auto &[call, shortage] = GetParam();
  int64_t allocations = call.allocations();
  for (int64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    Sampler *sampler = Create();
    ASSERT_NE(sampler, nullptr);
    int64_t failed = FailedAllocations();
    call.expectRefused(sampler, shortage, n);
    EXPECT_GT(FailedAllocations(), failed);
    ExpectWorks(sampler);
    Dispose(sampler);
    EXPECT_EQ(LiveCountedAllocations(), 0);
  }
}

std::string ShortageName(Shortage shortage) {
  return shortage == Shortage::Once ? "OneAllocationFails"
                                    : "EveryLaterOneFails";
}

INSTANTIATE_TEST_SUITE_P(
    Shortages, ExhaustedMemoryFirstCallTest,
    ::testing::Combine(
        ::testing::ValuesIn(ExhaustedMemoryFirstCallTest::kCalls),
        ::testing::Values(Shortage::Once, Shortage::FromNow)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             ShortageName(std::get<1>(info.param));
    });

INSTANTIATE_TEST_SUITE_P(Shortages, ExhaustedMemoryShortageTest,
                         ::testing::Values(Shortage::Once, Shortage::FromNow),
                         [](const ::testing::TestParamInfo<Shortage> &info) {
                           return ShortageName(info.param);
                         });

}  // namespace
