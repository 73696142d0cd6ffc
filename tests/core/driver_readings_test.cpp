// The delivery rules under every reading of NVML's documentation that the
// fake driver plays: a sizing call that counts only what waits (and finds
// nothing on a stream never used), and reads that come in the ring's slot
// order. Whatever the driver's reading, a host gets each sample once,
// oldest first, and an idle stream is no failure. Also: the outputs a host
// may pass as null, and the bus-id forms NVML accepts.
#include "driver_readings.h"

#include <string.h>

#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

constexpr uint32_t kCanary = 0xdeadbeefu;
constexpr uint32_t kHostArray = 100;  // what the header tells hosts to give
constexpr uint32_t kRingCapacity = 16;
constexpr int kMaxCalls = 1000;  // a drain that runs longer is a fault

using Values = std::vector<uint32_t>;

// What one call handed over.
struct Delivery {
  SamplerResult result = SAMPLER_FAILURE;
  std::string line;
  Values gpu;
  Values decoder;
};

class DriverReadingTest
    : public DriverFixture,
      public ::testing::WithParamInterface<DriverReadingCase> {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    Machine();
  }
  void TearDown() override {
    DisposeSampler(sampler);
    DriverFixture::TearDown();
  }

  // One device under the test's reading, with no sampler yet.
  void Machine() {
    DisposeSampler(sampler);
    sampler = nullptr;
    ResetDriver();
    fake_nvml_set_reading(GetParam().reading);
    InstallDevices(1);
  }
  void Create() {
    sampler = CreateSampler();
    ASSERT_NE(sampler, nullptr);
  }

  // Appends `n` samples to a stream; returns their values, which are
  // unique in the test.
  Values Push(int32_t type, uint32_t n) {
    Values pushed;
    for (uint32_t i = 0; i < n; ++i) {
      stamp += 1000;
      fake_nvml_push_sample(0, type, stamp, nextValue);
      pushed.push_back(nextValue++);
    }
    return pushed;
  }

  // One call with canaries in every output: GetMetrics when `room` is 0,
  // else GetMetricsBounded with that room for both arrays. Checks that
  // nothing is written past a count or a room.
  Delivery Call(uint32_t room = 0) {
    uint32_t length = room == 0 ? kHostArray : room;
    Values gpu(length + 1, kCanary), decoder(length + 1, kCanary);
    uint32_t gpuCount = kCanary, decoderCount = kCanary;
    Delivery delivery;
    StartCapture();
    delivery.result =
        room == 0 ? GetMetrics(sampler, 0, gpu.data(), &gpuCount,
                               decoder.data(), &decoderCount)
                  : GetMetricsBounded(sampler, 0, gpu.data(), room, &gpuCount,
                                      decoder.data(), room, &decoderCount);
    delivery.line = StopCapture();
    delivery.gpu = Written(gpu, gpuCount, length);
    delivery.decoder = Written(decoder, decoderCount, length);
    return delivery;
  }

  // Calls with `room` until both streams are idle; every call succeeds
  // without a line. Returns everything handed over, in order.
  Delivery Drain(uint32_t room) {
    Delivery all;
    for (int call = 0; call < kMaxCalls; ++call) {
      Delivery one = Call(room);
      EXPECT_EQ(one.result, SAMPLER_SUCCESS);
      EXPECT_EQ(one.line, "");
      if (one.result != SAMPLER_SUCCESS) break;
      if (one.gpu.empty() && one.decoder.empty()) {
        all.result = SAMPLER_SUCCESS;
        return all;
      }
      all.gpu.insert(all.gpu.end(), one.gpu.begin(), one.gpu.end());
      all.decoder.insert(all.decoder.end(), one.decoder.begin(),
                         one.decoder.end());
    }
    ADD_FAILURE() << "the streams never ran dry";
    return all;
  }

  static Values Written(const Values &array, uint32_t count, uint32_t room) {
    if (count == kCanary) return {kCanary};  // count never written
    EXPECT_LE(count, room) << "more values than the room";
    if (count > room) count = room;
    for (size_t i = count; i < array.size(); ++i) {
      EXPECT_EQ(array[i], kCanary) << "written past the count, at " << i;
    }
    return Values(array.begin(), array.begin() + count);
  }

  static Values Join(const Values &a, const Values &b) {
    Values joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
  }

  Sampler *sampler = nullptr;
  uint64_t stamp = 0;
  uint32_t nextValue = 1;
};

// A decoder that never decoded (the sizing call may answer 6) and a GPU
// with nothing new are normal states: no failure, no line, no values, and
// the samples that come later are delivered.
TEST_P(DriverReadingTest, IdleAndNeverUsedStreamsGiveNothingWithoutFailure) {
  Create();
  for (uint32_t room : {0u, 4u, 0u}) {
    Delivery idle = Call(room);
    EXPECT_EQ(idle.result, SAMPLER_SUCCESS);
    EXPECT_EQ(idle.line, "");
    EXPECT_EQ(idle.gpu, Values{});
    EXPECT_EQ(idle.decoder, Values{});
  }

  Values gpu = Push(kGpuSamples, 3);
  Delivery busy = Call();
  EXPECT_EQ(busy.result, SAMPLER_SUCCESS);
  EXPECT_EQ(busy.line, "");
  EXPECT_EQ(busy.gpu, gpu);
  EXPECT_EQ(busy.decoder, Values{});

  Values decoder = Push(kDecoderSamples, 2);
  Delivery decoding = Call();
  EXPECT_EQ(decoding.result, SAMPLER_SUCCESS);
  EXPECT_EQ(decoding.gpu, Values{});
  EXPECT_EQ(decoding.decoder, decoder);

  Delivery idleAgain = Call(4);
  EXPECT_EQ(idleAgain.result, SAMPLER_SUCCESS);
  EXPECT_EQ(idleAgain.line, "");
  EXPECT_EQ(idleAgain.gpu, Values{});
  EXPECT_EQ(idleAgain.decoder, Values{});
}

// Rings of 16 and 12 that wrap: under the unordered readings a read then
// starts with the newest samples. Each room from 1 up hands over every
// sample once, oldest first, over two rounds of the rings filling. In the
// second round the decoder holds more than its first sizing count: a
// driver that counts only what waits then hands a read of that size the
// newest sample first.
TEST_P(DriverReadingTest, EveryRoomLosesAndRepeatsNothing) {
  for (uint32_t room = 1; room <= 20; ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    Machine();
    fake_nvml_set_ring_capacity(0, kGpuSamples, kRingCapacity);
    fake_nvml_set_ring_capacity(0, kDecoderSamples, 12);
    Create();
    for (uint32_t round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Values gpu = Push(kGpuSamples, round == 0 ? 11 : 7);
      Values decoder = Push(kDecoderSamples, round == 0 ? 5 : 9);
      Delivery all = Drain(room);
      EXPECT_EQ(all.gpu, gpu);
      EXPECT_EQ(all.decoder, decoder);
    }
  }
}

// The plain call takes the whole ring: what the driver kept of it, oldest
// first, however the driver ordered it.
TEST_P(DriverReadingTest, WholeRingComesOldestFirst) {
  fake_nvml_set_ring_capacity(0, kGpuSamples, kRingCapacity);
  Values pushed = Push(kGpuSamples, 20);
  Create();
  Delivery first = Call();
  EXPECT_EQ(first.result, SAMPLER_SUCCESS);
  EXPECT_EQ(first.gpu, Values(pushed.end() - kRingCapacity, pushed.end()));

  Values later = Push(kGpuSamples, 9);
  Delivery second = Call();
  EXPECT_EQ(second.result, SAMPLER_SUCCESS);
  EXPECT_EQ(second.gpu, later);
}

// A sizing count taken while little was waiting (what the available
// reading gives; scripted for the others) does not cap a later call
// whose room holds everything that waits.
TEST_P(DriverReadingTest, SmallSizingCountDoesNotCapALaterCall) {
  bool scripted = GetParam().reading != FAKE_NVML_READING_AVAILABLE &&
                  GetParam().reading != FAKE_NVML_READING_AVAILABLE_UNORDERED;
  if (scripted) fake_nvml_set_sizing(0, kGpuSamples, 0, 2);
  Values first = Push(kGpuSamples, 2);
  Create();
  EXPECT_EQ(Call().gpu, first);
  if (scripted) fake_nvml_set_sizing(0, kGpuSamples, 0, 100);

  Values many = Push(kGpuSamples, 40);
  Delivery plain = Call();
  EXPECT_EQ(plain.result, SAMPLER_SUCCESS);
  EXPECT_EQ(plain.line, "");
  EXPECT_EQ(plain.gpu, many);

  Values more = Push(kGpuSamples, 40);
  Delivery bounded = Call(40);
  EXPECT_EQ(bounded.result, SAMPLER_SUCCESS);
  EXPECT_EQ(bounded.gpu, more);
}

INSTANTIATE_TEST_SUITE_P(Readings, DriverReadingTest,
                         ::testing::ValuesIn(kDriverReadings),
                         DriverReadingName());

// A sizing count that stays small bounds the plain call: it never writes
// more than that count, and what is left comes with the next calls.
class FixedSizingTest : public DriverFixture {};

TEST_F(FixedSizingTest, SizingCountThatStaysSmallBoundsThePlainCall) {
  InstallDevices(1);
  fake_nvml_set_sizing(0, kGpuSamples, 0, 4);
  Values pushed;
  for (uint32_t i = 1; i <= 10; ++i) {
    fake_nvml_push_sample(0, kGpuSamples, 1000 * i, i);
    pushed.push_back(i);
  }
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  Values all;
  for (int call = 0; call < 3; ++call) {
    uint32_t gpu[kHostArray], decoder[kHostArray];
    uint32_t gpuCount = kCanary, decoderCount = kCanary;
    ASSERT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
              SAMPLER_SUCCESS);
    EXPECT_LE(gpuCount, 4u);
    all.insert(all.end(), gpu, gpu + gpuCount);
  }
  EXPECT_EQ(all, pushed);
  DisposeSampler(sampler);
}

// ---- outputs a host may pass as null ----------------------------------------

enum class Api { Metrics, Bounded, Memory };

struct NullCase {
  const char *name;
  Api api;
  bool nullGpu, nullGpuCount, nullDecoder, nullDecoderCount, nullPercent;
  uint32_t room;  // both arrays, for GetMetricsBounded
  SamplerResult expected;
};

void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

const NullCase kNullCases[] = {
    {"MetricsGpuArray", Api::Metrics, true, false, false, false, false, 0,
     SAMPLER_FAILURE},
    {"MetricsGpuCount", Api::Metrics, false, true, false, false, false, 0,
     SAMPLER_FAILURE},
    {"MetricsDecoderArray", Api::Metrics, false, false, true, false, false, 0,
     SAMPLER_FAILURE},
    {"MetricsDecoderCount", Api::Metrics, false, false, false, true, false, 0,
     SAMPLER_FAILURE},
    {"BoundedGpuArrayWithRoom", Api::Bounded, true, false, false, false, false,
     5, SAMPLER_FAILURE},
    {"BoundedDecoderArrayWithRoom", Api::Bounded, false, false, true, false,
     false, 1, SAMPLER_FAILURE},
    {"BoundedGpuCount", Api::Bounded, false, true, false, false, false, 5,
     SAMPLER_FAILURE},
    {"BoundedDecoderCount", Api::Bounded, false, false, false, true, false, 5,
     SAMPLER_FAILURE},
    {"BoundedCountsWithoutRoom", Api::Bounded, false, true, false, true, false,
     0, SAMPLER_FAILURE},
    {"BoundedArraysWithoutRoom", Api::Bounded, true, false, true, false, false,
     0, SAMPLER_SUCCESS},
    {"MemoryPercent", Api::Memory, false, false, false, false, true, 0,
     SAMPLER_FAILURE},
};

class NullOutputTest : public DriverFixture,
                       public ::testing::WithParamInterface<NullCase> {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    InstallDevices(1);
    sampler = CreateSampler();
    ASSERT_NE(sampler, nullptr);
  }
  void TearDown() override {
    DisposeSampler(sampler);
    DriverFixture::TearDown();
  }
  Sampler *sampler = nullptr;
};

// A refused call writes nothing, makes no vendor call and so consumes no
// sample; the next call with every pointer valid gets them all. An array
// without room is never written to, so it may be null.
TEST_P(NullOutputTest, IsRefusedBeforeAnyWork) {
  const NullCase &c = GetParam();
  fake_nvml_push_sample(0, kGpuSamples, 1000, 7);
  fake_nvml_push_sample(0, kDecoderSamples, 1000, 8);
  uint32_t gpu[8], decoder[8];
  for (uint32_t &value : gpu) value = kCanary;
  for (uint32_t &value : decoder) value = kCanary;
  uint32_t gpuCount = kCanary, decoderCount = kCanary;
  float percent = -1.0f;
  uint64_t vendorCalls = fake_nvml_calls(FAKE_NVML_GET_SAMPLES) +
                         fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO) +
                         fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID);

  StartCapture();
  SamplerResult result = SAMPLER_FAILURE;
  uint32_t *gpuArray = c.nullGpu ? nullptr : gpu;
  uint32_t *gpuCountOut = c.nullGpuCount ? nullptr : &gpuCount;
  uint32_t *decoderArray = c.nullDecoder ? nullptr : decoder;
  uint32_t *decoderCountOut = c.nullDecoderCount ? nullptr : &decoderCount;
  switch (c.api) {
    case Api::Metrics:
      result = GetMetrics(sampler, 0, gpuArray, gpuCountOut, decoderArray,
                          decoderCountOut);
      break;
    case Api::Bounded:
      result = GetMetricsBounded(sampler, 0, gpuArray, c.room, gpuCountOut,
                                 decoderArray, c.room, decoderCountOut);
      break;
    case Api::Memory:
      result =
          GetUsedMemoryPercent(sampler, 0, c.nullPercent ? nullptr : &percent);
      break;
  }
  EXPECT_EQ(StopCapture(), "");
  EXPECT_EQ(result, c.expected);
  for (uint32_t value : gpu) EXPECT_EQ(value, kCanary);
  for (uint32_t value : decoder) EXPECT_EQ(value, kCanary);
  if (c.expected == SAMPLER_SUCCESS) {
    EXPECT_EQ(gpuCount, 0u);
    EXPECT_EQ(decoderCount, 0u);
  } else {
    EXPECT_EQ(gpuCount, kCanary);
    EXPECT_EQ(decoderCount, kCanary);
    EXPECT_EQ(percent, -1.0f);
    EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES) +
                  fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO) +
                  fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID),
              vendorCalls);
  }

  ASSERT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
            SAMPLER_SUCCESS);
  EXPECT_EQ(Values(gpu, gpu + gpuCount), Values{7});
  EXPECT_EQ(Values(decoder, decoder + decoderCount), Values{8});
}

INSTANTIATE_TEST_SUITE_P(Outputs, NullOutputTest,
                         ::testing::ValuesIn(kNullCases), CaseName());

// ---- the bus-id forms NVML accepts ------------------------------------------

struct BusIdCase {
  const char *name;
  const char *cudaText;  // what the CUDA driver gives, passed on unchanged
  SamplerResult expected;
};

void PrintTo(const BusIdCase &c, std::ostream *os) { *os << c.name; }

// NVML knows the device as 0000:0a:00.0.
const BusIdCase kBusIdCases[] = {
    {"SameText", "0000:0a:00.0", SAMPLER_SUCCESS},
    {"UpperCase", "0000:0A:00.0", SAMPLER_SUCCESS},
    {"WideDomain", "00000000:0a:00.0", SAMPLER_SUCCESS},
    {"NoDomain", "0a:00.0", SAMPLER_SUCCESS},
    {"NoFunction", "0000:0a:00", SAMPLER_SUCCESS},
    {"ShortFields", "0:a:0.0", SAMPLER_SUCCESS},
    {"OtherBus", "0000:0b:00.0", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"OtherFunction", "0000:0a:00.1", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"TrailingText", "0000:0a:00.0x", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"NoSeparators", "00000a000", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"Empty", "", SAMPLER_NVML_DEVICE_NOT_FOUND},
};

class BusIdFormTest : public DriverFixture,
                      public ::testing::WithParamInterface<BusIdCase> {};

// The library hands NVML the CUDA driver's text as it is; NVML (here the
// fake) reads the address from it. Malformed text (2) and an address of no
// device (6) are both "device not found", without a line.
TEST_P(BusIdFormTest, ResolvesByAddress) {
  const BusIdCase &c = GetParam();
  fake_cuda_set_device_count(1);
  fake_cuda_set_bus_id(0, c.cudaText, strlen(c.cudaText) + 1);
  fake_nvml_add_device("0000:0a:00.0");
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  float percent = -1.0f;
  StartCapture();
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent), c.expected);
  EXPECT_EQ(StopCapture(), "");
  char asked[128];
  fake_nvml_last_lookup(asked, sizeof asked);
  EXPECT_EQ(std::string(asked), c.cudaText);
  DisposeSampler(sampler);
}

INSTANTIATE_TEST_SUITE_P(Forms, BusIdFormTest, ::testing::ValuesIn(kBusIdCases),
                         CaseName());

}  // namespace
