// GetMetricsBounded: never more than the room given, the rest held back for
// the next call, nothing lost or repeated; otherwise GetMetrics exactly.
#include <string>
#include <vector>

#include "sampler_fixture.h"

namespace {

constexpr uint32_t kUntouched = 0xdeadbeef;

class BoundedFixture : public SamplerFixture {
 protected:
  BoundedFixture() : SamplerFixture(1, Creation::AtSetUp) {}

  // Values 1..n at timestamps 1000, 2000, ... after `firstStamp`.
  static void PushGpu(uint32_t n, uint64_t firstStamp = 1000,
                      uint32_t firstValue = 1) {
    for (uint32_t i = 0; i < n; ++i) {
      fake_nvml_push_sample(0, kGpuSamples, firstStamp + 1000 * i,
                            firstValue + i);
    }
  }

  // One call with `gpuRoom`; returns the values written.
  std::vector<uint32_t> Call(uint32_t gpuRoom, uint32_t decoderRoom = 100) {
    std::vector<uint32_t> gpu(gpuRoom + 1, kUntouched);
    std::vector<uint32_t> decoder(decoderRoom + 1, kUntouched);
    uint32_t gpuCount = kUntouched, decoderCount = kUntouched;
    EXPECT_EQ(GetMetricsBounded(sampler, 0, gpu.data(), gpuRoom, &gpuCount,
                                decoder.data(), decoderRoom, &decoderCount),
              SAMPLER_SUCCESS);
    EXPECT_EQ(gpu[gpuRoom], kUntouched) << "written past the room";
    if (gpuCount > gpuRoom) {
      ADD_FAILURE() << "count " << gpuCount << " beyond the room " << gpuRoom;
      return {};
    }
    EXPECT_EQ(gpu[gpuCount], kUntouched) << "written past the count";
    gpu.resize(gpuCount);
    return gpu;
  }
};

class BoundedMetricsTest : public UnderEachReading<BoundedFixture> {};

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> values;
  for (uint32_t v = first; v <= last; ++v) values.push_back(v);
  return values;
}

struct RoomCase {
  uint32_t waiting;
  uint32_t room;
};

void PrintTo(const RoomCase &c, std::ostream *os) {
  *os << c.waiting << " waiting, room " << c.room;
}

struct RoomCaseName {
  std::string operator()(const ::testing::TestParamInfo<RoomCase> &info) const {
    return std::to_string(info.param.waiting) + "WaitingRoom" +
           std::to_string(info.param.room);
  }
};

class BoundedRoomTest : public RowsUnderEachReading<BoundedFixture, RoomCase> {
};
using BoundedRoomTestName = RowAndReadingName<RoomCase, RoomCaseName>;

// Below, at and above the number waiting: each call gets the oldest that
// fit, the calls together get every sample once, in order, and each read
// starts from the newest sample delivered so far.
TEST_P(BoundedRoomTest, DeliversAllWaitingSamplesOnceInOrder) {
  const RoomCase c = row();
  PushGpu(c.waiting);
  std::vector<uint32_t> delivered;
  uint64_t reads = 0;
  for (int call = 0; call < 200 && delivered.size() < c.waiting; ++call) {
    std::vector<uint32_t> got = Call(c.room);
    ASSERT_EQ(got.size(),
              std::min<size_t>(c.room, c.waiting - delivered.size()));
    ReadSeen read = ReadAt(0, kGpuSamples, reads++);
    ASSERT_TRUE(read.happened);
    EXPECT_EQ(read.cursor, delivered.empty() ? 0u : 1000u * delivered.size());
    // The stream's whole buffer: the capacity, or what waited when the
    // sizing call counted it.
    EXPECT_EQ(read.countIn, IfSizingCountsWhatWaits(c.waiting, 100u))
        << "reads use the stream's whole buffer";
    delivered.insert(delivered.end(), got.begin(), got.end());
  }
  EXPECT_EQ(delivered, Range(1, c.waiting));
  EXPECT_TRUE(Call(c.room).empty()) << "nothing left, nothing repeated";
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, BoundedRoomTest,
    ::testing::Combine(::testing::Values(RoomCase{10, 3}, RoomCase{10, 9},
                                         RoomCase{10, 10}, RoomCase{10, 11},
                                         RoomCase{100, 1}, RoomCase{100, 32},
                                         RoomCase{100, 100},
                                         RoomCase{100, 1000}),
                       EveryReading()),
    BoundedRoomTestName());

TEST_P(BoundedMetricsTest, NoRoomDeliversNothingAndKeepsTheCursor) {
  PushGpu(5);
  for (int call = 0; call < 3; ++call) EXPECT_TRUE(Call(0).empty());
  for (uint64_t read = 0; read < 3; ++read) {
    ReadSeen seen = ReadAt(0, kGpuSamples, read);
    ASSERT_TRUE(seen.happened);
    EXPECT_EQ(seen.cursor, 0u);
  }
  EXPECT_EQ(Call(100), Range(1, 5));
}

// Samples arriving between calls queue up behind those held back.
TEST_P(BoundedMetricsTest, HeldBackSamplesComeBeforeLaterOnes) {
  PushGpu(5);
  EXPECT_EQ(Call(3), Range(1, 3));
  PushGpu(4, 6000, 6);
  EXPECT_EQ(Call(3), Range(4, 6));
  EXPECT_EQ(Call(3), Range(7, 9));
  EXPECT_TRUE(Call(3).empty());
}

// Each array has its own room; a full GPU array holds back nothing of the
// decoder's.
TEST_P(BoundedMetricsTest, EachStreamHasItsOwnRoom) {
  PushGpu(6);
  for (uint32_t i = 0; i < 6; ++i) {
    fake_nvml_push_sample(0, kDecoderSamples, 500 + 1000 * i, 50 + i);
  }
  uint32_t gpu[2], decoder[5], gpuCount = 0, decoderCount = 0;
  ASSERT_EQ(GetMetricsBounded(sampler, 0, gpu, 2, &gpuCount, decoder, 5,
                              &decoderCount),
            SAMPLER_SUCCESS);
  EXPECT_EQ(gpuCount, 2u);
  EXPECT_EQ(decoderCount, 5u);
  EXPECT_EQ(decoder[4], 54u);
  ASSERT_EQ(GetMetricsBounded(sampler, 0, gpu, 2, &gpuCount, decoder, 5,
                              &decoderCount),
            SAMPLER_SUCCESS);
  EXPECT_EQ(gpuCount, 2u);
  EXPECT_EQ(gpu[0], 3u);
  EXPECT_EQ(decoderCount, 1u);
  EXPECT_EQ(decoder[0], 55u);
}

// A driver that answers with more records than asked for is cut at the
// room, and the cursor stays at the newest of those delivered.
TEST_P(BoundedMetricsTest, OversizedDriverAnswerIsCutAtTheRoom) {
  std::vector<FakeSample> records;
  for (uint32_t i = 0; i < 8; ++i) records.push_back({100u * (i + 1), i});
  // The ring holds them too, so that a sizing call that counts what waits
  // prepares the stream.
  for (const FakeSample &record : records) {
    fake_nvml_push_sample(0, kGpuSamples, record.timeStamp, record.value);
  }
  fake_nvml_queue_read(0, kGpuSamples, 0, 500, records.data(),
                       static_cast<uint32_t>(records.size()));
  EXPECT_EQ(Call(4), Range(0, 3));
  Call(4);
  ReadSeen read = ReadAt(0, kGpuSamples, 1);
  ASSERT_TRUE(read.happened);
  EXPECT_EQ(read.cursor, 400u);
}

TEST(BoundedMetricsBoundaryTest, NullSamplerFailsAndWritesNothing) {
  uint32_t gpu[1] = {kUntouched}, decoder[1] = {kUntouched};
  uint32_t gpuCount = kUntouched, decoderCount = kUntouched;
  EXPECT_EQ(GetMetricsBounded(nullptr, 0, gpu, 1, &gpuCount, decoder, 1,
                              &decoderCount),
            SAMPLER_FAILURE);
  EXPECT_EQ(gpu[0], kUntouched);
  EXPECT_EQ(gpuCount, kUntouched);
  EXPECT_EQ(decoder[0], kUntouched);
  EXPECT_EQ(decoderCount, kUntouched);
}

// With room for everything, the bounded call is GetMetrics: same result,
// same counts, same line, on every path.
struct Scenario {
  const char *name;
  int32_t ordinal;
  void (*arrange)();
};

void Nothing() {}
void SomeSamples() {
  fake_nvml_push_sample(0, kGpuSamples, 10, 40);
  fake_nvml_push_sample(0, kDecoderSamples, 12, 7);
}
void NoDecoder() { fake_nvml_set_sizing(0, kDecoderSamples, 3, 0); }
void SizingFails() { fake_nvml_set_sizing(0, kGpuSamples, 999, 0); }
void GpuReadFails() { fake_nvml_set_read_result(0, kGpuSamples, 999); }
void DecoderReadFails() {
  fake_nvml_push_sample(0, kGpuSamples, 10, 40);
  fake_nvml_set_read_result(0, kDecoderSamples, 15);
}
void NotFoundByNvml() { fake_nvml_set_lookup(DefaultBusId(0).c_str(), 6, 0); }
void NullHandle() { fake_nvml_set_lookup(DefaultBusId(0).c_str(), 0, 1); }

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class OneDevice : public SamplerFixture {
 protected:
  OneDevice() : SamplerFixture(1) {}
};

class SameAsGetMetricsTest : public RowsUnderEachReading<OneDevice, Scenario> {
 protected:
  struct Outcome {
    SamplerResult result;
    uint32_t gpuCount, decoderCount;
    std::string line;
  };

  // Each run on a driver of its own, arranged the same way.
  Outcome Run(bool bounded) {
    ArrangeDriver();
    row().arrange();
    Sampler *sampler = CreateSampler();
    uint32_t gpu[100], decoder[100];
    Outcome outcome{0, kUntouched, kUntouched, ""};
    OutputCapture capture;
    outcome.result =
        bounded ? GetMetricsBounded(sampler, row().ordinal, gpu, 100,
                                    &outcome.gpuCount, decoder, 100,
                                    &outcome.decoderCount)
                : GetMetrics(sampler, row().ordinal, gpu, &outcome.gpuCount,
                             decoder, &outcome.decoderCount);
    outcome.line = capture.Stop();
    DisposeSampler(sampler);
    return outcome;
  }
};

TEST_P(SameAsGetMetricsTest, SameResultCountsAndLine) {
  Outcome plain = Run(false);
  Outcome bounded = Run(true);
  EXPECT_EQ(bounded.result, plain.result);
  EXPECT_EQ(bounded.gpuCount, plain.gpuCount);
  EXPECT_EQ(bounded.decoderCount, plain.decoderCount);
  EXPECT_EQ(bounded.line, plain.line);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SameAsGetMetricsTest,
    ::testing::Combine(
        ::testing::Values(Scenario{"Idle", 0, Nothing},
                          Scenario{"Samples", 0, SomeSamples},
                          Scenario{"UnknownOrdinal", 3, Nothing},
                          Scenario{"NoDecoder", 0, NoDecoder},
                          Scenario{"SizingFails", 0, SizingFails},
                          Scenario{"GpuReadFails", 0, GpuReadFails},
                          Scenario{"DecoderReadFails", 0, DecoderReadFails},
                          Scenario{"NotFoundByNvml", 0, NotFoundByNvml},
                          Scenario{"NullHandle", 0, NullHandle}),
        EveryReading()),
    RowAndReadingName<Scenario>());

INSTANTIATE_TEST_SUITE_P(Bounded, BoundedMetricsTest, EveryReading(),
                         ReadingParamName());

}  // namespace
