// Calls after the first take a shorter road (device resolved, streams
// sized): they must answer exactly as the first call does, and the
// steady-state reads must keep every rule of the cursor and the counts.
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "vendor/nvml_api.h"

namespace {

// Holds the sampler so that it is released even when an ASSERT leaves the test body early. It
// stays null when creation fails, and TearDown then skips the disposal.
class SteadyStateTest : public DriverFixture {
 protected:
  void TearDown() override {
    // Disposal comes before the base TearDown, whose poison-handle check then also covers whatever
    // the library calls while shutting down.
    if (sampler != nullptr) DisposeSampler(sampler);
    DriverFixture::TearDown();
  }
  Sampler *sampler = nullptr;
};

struct Outcome {
  SamplerResult result;
  std::string line;
  bool operator==(const Outcome &other) const {
    return result == other.result && line == other.line;
  }
};

std::ostream &operator<<(std::ostream &out, const Outcome &outcome) {
  return out << outcome.result << " \"" << outcome.line << "\"";
}

// One call of each metric function for `ordinal`, with its line.
std::vector<Outcome> CallEach(Sampler *sampler, int32_t ordinal) {
  uint32_t gpu[100], decoder[100], gpuCount = 0, decoderCount = 0;
  float percent = 0;
  std::vector<Outcome> outcomes;
  ::testing::internal::CaptureStdout();
  SamplerResult r =
      GetMetrics(sampler, ordinal, gpu, &gpuCount, decoder, &decoderCount);
  outcomes.push_back({r, ::testing::internal::GetCapturedStdout()});
  ::testing::internal::CaptureStdout();
  r = GetMetricsBounded(sampler, ordinal, gpu, 100, &gpuCount, decoder, 100,
                        &decoderCount);
  outcomes.push_back({r, ::testing::internal::GetCapturedStdout()});
  ::testing::internal::CaptureStdout();
  r = GetUsedMemoryPercent(sampler, ordinal, &percent);
  outcomes.push_back({r, ::testing::internal::GetCapturedStdout()});
  return outcomes;
}

// `arrange` runs after two devices are installed and before the sampler is created. It is a plain
// function pointer, so the lambdas in the table can capture nothing.
struct PreambleCase {
  const char *name;
  int32_t ordinal;
  void (*arrange)();
  SamplerResult expected;
  const char *line;  // written by each metric call
};

void PrintTo(const PreambleCase &c, std::ostream *os) { *os << c.name; }

// With two devices the valid ordinals are 0 and 1, so 2 is the first one out of range. The cases
// that script a lookup use ordinal 1, whose default bus id is 0000:02:00.0 because the fixture
// numbers buses from ordinal + 1.
const PreambleCase kPreambleCases[] = {
    {"Resolved", 1, [] {}, SAMPLER_SUCCESS, ""},
    {"Negative", -1, [] {}, SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"MostNegative", INT32_MIN, [] {}, SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"OnePastTheEnd", 2, [] {}, SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"FarPastTheEnd", INT32_MAX, [] {}, SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"NoBusId", 1, [] { fake_cuda_set_bus_id_result(1, 1); },
     SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"NvmlNotInitialised", 1, [] { fake_nvml_set_init_result(1); },
     SAMPLER_NVML_UNINITIALIZED, ""},
    {"BusIdRefused", 1,
     [] { fake_nvml_set_lookup("0000:02:00.0", NVML_ERROR_NOT_FOUND, 0); },
     SAMPLER_NVML_DEVICE_NOT_FOUND, ""},
    {"NullHandle", 1,
     [] { fake_nvml_set_lookup("0000:02:00.0", NVML_SUCCESS, 1); },
     SAMPLER_FAILURE, "Failed to get device from map with CUDA num: 1\n"},
};

class LaterCallsTest : public SteadyStateTest,
                       public ::testing::WithParamInterface<PreambleCase> {};

// The second and third rounds run after the first has resolved and sized
// what it could: same results, same lines.
TEST_P(LaterCallsTest, AnswerAsTheFirst) {
  const PreambleCase &c = GetParam();
  InstallDevices(2);
  c.arrange();
  sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  const Outcome expected{c.expected, c.line};
  // Three copies, one for each metric function in CallEach, so a case checks nine calls over its
  // three rounds.
  const std::vector<Outcome> each(3, expected);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(CallEach(sampler, c.ordinal), each) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Preambles, LaterCallsTest,
                         ::testing::ValuesIn(kPreambleCases), CaseName());

// Failed lookups are not remembered, on the short road either.
TEST_F(SteadyStateTest, RefusedLookupIsAskedAgainAndThenServed) {
  InstallDevices(1);
  fake_nvml_set_lookup("0000:01:00.0", NVML_ERROR_NOT_FOUND, 0);
  sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  float percent = 0;
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent),
            SAMPLER_NVML_DEVICE_NOT_FOUND);
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent),
            SAMPLER_NVML_DEVICE_NOT_FOUND);
  // One lookup for each failed call: the refusal was not cached, and creating the sampler asked
  // nothing about this bus id.
  EXPECT_EQ(fake_nvml_lookups_of("0000:01:00.0"), 2u);
  fake_nvml_set_lookup("0000:01:00.0", NVML_SUCCESS, 0);
  // The sizes are total, free and used: 2 GiB of 8 GiB gives 25 percent, a value a float holds
  // exactly, so plain equality works.
  fake_nvml_set_memory(0, NVML_SUCCESS, 8ull << 30, 6ull << 30, 2ull << 30);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(GetUsedMemoryPercent(sampler, 0, &percent), SAMPLER_SUCCESS);
    EXPECT_EQ(percent, 25.0f);
  }
  // Three successful calls add a single lookup to the two refused ones, so the handle is kept once
  // found.
  EXPECT_EQ(fake_nvml_lookups_of("0000:01:00.0"), 3u);
}

// A stream that could not be sized keeps every later call on the full road.
TEST_F(SteadyStateTest, UnsizedDecoderIsAskedAgainEveryCall) {
  InstallDevices(1);
  fake_nvml_set_sizing(0, kDecoderSamples, NVML_ERROR_NOT_SUPPORTED, 0);
  sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  uint32_t gpu[100], decoder[100], gpuCount = 0, decoderCount = 0;
  for (int i = 0; i < 3; ++i) {
    StartCapture();
    EXPECT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
              SAMPLER_METRIC_NOT_SUPPORTED);
    EXPECT_EQ(StopCapture(),
              "Metric 4 not supported for device with CUDA num: 0\n");
  }
  // The GPU stream's size is kept from the first call, while the decoder's is requested again in
  // each of the three. No GPU read happens, since the call fails on sizing before it reads that
  // stream.
  EXPECT_EQ(fake_nvml_sizing_calls(0, kGpuSamples), 1u);
  EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples), 3u);
  EXPECT_EQ(fake_nvml_reads(0, kGpuSamples), 0u);
}

// `countReturned` is scripted apart from the records and may differ from their number:
// MoreThanTheCapacity reports 9 but supplies 4. Each record is a timestamp followed by a value.
struct ReadCase {
  const char *name;
  nvmlReturn_t answer;
  uint32_t countReturned;
  std::vector<FakeSample> records;
  uint32_t room;  // 0: GetMetrics, else GetMetricsBounded with this room
  SamplerResult expected;
  std::vector<uint32_t> delivered;
  uint64_t nextCursor;
};

// Steady-state reads of the GPU stream (capacity 4), cursor at 10 after a
// first delivery; the decoder stream stays idle.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// In BoundedByTheRoom the records sorted by time are 11, 12 and 13, with values 1, 3 and 2. Room
// for two delivers 1 and 3, and the cursor stops at 12 so that the sample at 13 is not passed
// over. In OlderThanTheCursor timestamp 5 lies below the cursor of 10, so nothing is delivered and
// the cursor does not move back.
const ReadCase kReadCases[] = {
    {"Idle", NVML_ERROR_NOT_FOUND, 0, {}, 0, SAMPLER_SUCCESS, {}, 10},
    {"InOrder",
     NVML_SUCCESS,
     2,
     {{11, 1}, {12, 2}},
     0,
     SAMPLER_SUCCESS,
     {1, 2},
     12},
    {"NewestFirst",
     NVML_SUCCESS,
     3,
     {{14, 1}, {12, 2}, {11, 3}},
     0,
     SAMPLER_SUCCESS,
     {3, 2, 1},
     14},
    {"OlderThanTheCursor",
     NVML_SUCCESS,
     1,
     {{5, 7}},
     0,
     SAMPLER_SUCCESS,
     {},
     10},
    {"MoreThanTheCapacity",
     NVML_SUCCESS,
     9,
     {{11, 1}, {12, 2}, {13, 3}, {14, 4}},
     0,
     SAMPLER_SUCCESS,
     {1, 2, 3, 4},
     14},
    {"BoundedByTheRoom",
     NVML_SUCCESS,
     3,
     {{11, 1}, {13, 2}, {12, 3}},
     2,
     SAMPLER_SUCCESS,
     {1, 3},
     12},
    {"SuccessWithNone", NVML_SUCCESS, 0, {}, 0, SAMPLER_SUCCESS, {}, 10},
    {"LostGpu", NVML_ERROR_GPU_IS_LOST, 0, {}, 0, SAMPLER_FAILURE, {}, 10},
    {"LostGpuBounded",
     NVML_ERROR_GPU_IS_LOST,
     0,
     {},
     3,
     SAMPLER_FAILURE,
     {},
     10},
};

class SteadyReadTest : public SteadyStateTest,
                       public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SteadyReadTest, KeepsTheRules) {
  const ReadCase &c = GetParam();
  InstallDevices(1);
  fake_nvml_set_sizing(0, kGpuSamples, NVML_SUCCESS, 4);
  const FakeSample first = {10, 50};
  // This delivery gets the device resolved, the stream sized and the cursor to 10, so the read
  // scripted further down is a steady-state one.
  fake_nvml_queue_read(0, kGpuSamples, NVML_SUCCESS, 1, &first, 1);
  sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  // Eight slots exceed the capacity of 4, so the slot after the last delivered sample can be
  // checked inside the array.
  uint32_t gpu[8] = {}, decoder[100], gpuCount = 0, decoderCount = 0;
  ASSERT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
            SAMPLER_SUCCESS);
  ASSERT_EQ(gpuCount, 1u);

  fake_nvml_queue_read(0, kGpuSamples, c.answer, c.countReturned,
                       c.records.data(),
                       static_cast<uint32_t>(c.records.size()));
  const uint32_t untouched = 0xdeadbeef;
  for (uint32_t &value : gpu) value = untouched;
  gpuCount = decoderCount = untouched;
  StartCapture();
  SamplerResult result =
      c.room == 0
          ? GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount)
          : GetMetricsBounded(sampler, 0, gpu, c.room, &gpuCount, decoder, 100,
                              &decoderCount);
  std::string line = StopCapture();
  EXPECT_EQ(result, c.expected);
  if (c.expected == SAMPLER_SUCCESS) {
    EXPECT_EQ(line, "");
    // This has to be an ASSERT: the next line reads gpuCount elements, and a wrong count could run
    // past the array.
    ASSERT_EQ(gpuCount, c.delivered.size());
    EXPECT_EQ(std::vector<uint32_t>(gpu, gpu + gpuCount), c.delivered);
    EXPECT_EQ(decoderCount, 0u);
  } else {
    EXPECT_EQ(line,
              "Failed to get GPU utilization with NVML for device with CUDA "
              "num: 0\n");
    EXPECT_EQ(gpuCount, untouched);
    EXPECT_EQ(decoderCount, untouched);
  }
  // Nothing may be written past the delivered samples. On failure `delivered` is empty, so this
  // checks gpu[0]; with room for two it checks gpu[2].
  EXPECT_EQ(gpu[c.delivered.size()], untouched);

  // The next read shows where the cursor went.
  ASSERT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
            SAMPLER_SUCCESS);
  // Index 2 is the third read: 0 was the first delivery and 1 the scripted one.
  ReadSeen read = ReadAt(0, kGpuSamples, 2);
  ASSERT_TRUE(read.happened);
  EXPECT_EQ(read.cursor, c.nextCursor);
  // The library still asks for the sized capacity of 4, even after a report of 9 or a bounded call
  // with room for 2.
  EXPECT_EQ(read.countIn, 4u);
}

INSTANTIATE_TEST_SUITE_P(Reads, SteadyReadTest, ::testing::ValuesIn(kReadCases),
                         CaseName());

}  // namespace
