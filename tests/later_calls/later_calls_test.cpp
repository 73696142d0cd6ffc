// Calls after the first take a shorter road (device resolved, streams
// prepared): they must answer exactly as the first call does. The rules of
// the steady-state reads are in the table of read rules.
#include <string>
#include <vector>

#include "sampler_fixture.h"
#include "vendor/nvml_api.h"

namespace {

class TwoDevices : public SamplerFixture {
 protected:
  TwoDevices() : SamplerFixture(2) {}
};

class SteadyStateTest : public UnderEachReading<TwoDevices> {};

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
  {
    OutputCapture capture;
    SamplerResult r =
        GetMetrics(sampler, ordinal, gpu, &gpuCount, decoder, &decoderCount);
    outcomes.push_back({r, capture.Stop()});
  }
  {
    OutputCapture capture;
    SamplerResult r = GetMetricsBounded(sampler, ordinal, gpu, 100, &gpuCount,
                                        decoder, 100, &decoderCount);
    outcomes.push_back({r, capture.Stop()});
  }
  {
    OutputCapture capture;
    SamplerResult r = GetUsedMemoryPercent(sampler, ordinal, &percent);
    outcomes.push_back({r, capture.Stop()});
  }
  return outcomes;
}

struct PreambleCase {
  const char *name;
  int32_t ordinal;
  void (*arrange)();
  SamplerResult expected;
  const char *line;  // written by each metric call
};

void PrintTo(const PreambleCase &c, std::ostream *os) { *os << c.name; }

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

class LaterCallsTest : public RowsUnderEachReading<TwoDevices, PreambleCase> {};

// The second and third rounds run after the first has resolved and
// prepared what it could: same results, same lines.
TEST_P(LaterCallsTest, AnswerAsTheFirst) {
  const PreambleCase &c = row();
  c.arrange();
  ASSERT_NE(Create(), nullptr);
  const Outcome expected{c.expected, c.line};
  const std::vector<Outcome> each(3, expected);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(CallEach(sampler, c.ordinal), each) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Preambles, LaterCallsTest,
                         ::testing::Combine(::testing::ValuesIn(kPreambleCases),
                                            EveryReading()),
                         RowAndReadingName<PreambleCase>());

// Failed lookups are not remembered, on the short road either.
TEST_P(SteadyStateTest, RefusedLookupIsAskedAgainAndThenServed) {
  fake_nvml_set_lookup("0000:01:00.0", NVML_ERROR_NOT_FOUND, 0);
  ASSERT_NE(Create(), nullptr);
  float percent = 0;
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent),
            SAMPLER_NVML_DEVICE_NOT_FOUND);
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent),
            SAMPLER_NVML_DEVICE_NOT_FOUND);
  EXPECT_EQ(fake_nvml_lookups_of("0000:01:00.0"), 2u);
  fake_nvml_set_lookup("0000:01:00.0", NVML_SUCCESS, 0);
  fake_nvml_set_memory(0, NVML_SUCCESS, 8ull << 30, 6ull << 30, 2ull << 30);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(GetUsedMemoryPercent(sampler, 0, &percent), SAMPLER_SUCCESS);
    EXPECT_EQ(percent, 25.0f);
  }
  EXPECT_EQ(fake_nvml_lookups_of("0000:01:00.0"), 3u);
}

// A stream that could not be prepared keeps every later call on the full
// road.
TEST_P(SteadyStateTest, UnpreparedDecoderIsPreparedAgainEveryCall) {
  fake_nvml_set_sizing(0, kDecoderSamples, NVML_ERROR_NOT_SUPPORTED, 0);
  ASSERT_NE(Create(), nullptr);
  uint32_t gpu[100], decoder[100], gpuCount = 0, decoderCount = 0;
  for (int i = 0; i < 3; ++i) {
    OutputCapture capture;
    EXPECT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
              SAMPLER_METRIC_NOT_SUPPORTED);
    EXPECT_EQ(capture.Stop(),
              "Metric 4 not supported for device with CUDA num: 0\n");
  }
  // Where the sizing call counts what waits, the idle GPU stream is not
  // prepared either: its sizing call finds nothing, on every call.
  EXPECT_EQ(fake_nvml_sizing_calls(0, kGpuSamples),
            IfSizingCountsWhatWaits(3u, 1u));
  EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples), 3u);
  EXPECT_EQ(fake_nvml_reads(0, kGpuSamples), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steady, SteadyStateTest, EveryReading(),
                         ReadingParamName());

}  // namespace
