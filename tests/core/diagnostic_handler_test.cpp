// SetDiagnosticHandler: a sampler's lines go to its host's handler, without
// their newline, and nothing to standard output; NULL gives them back to
// standard output; each sampler keeps its own.
#include <string>
#include <vector>

#include "sampler_fixture.h"
#include "vendor/nvml_api.h"

namespace {

// A handler's record of what reached it.
struct Received {
  std::vector<std::string> lines;
  static void Handle(void *context, const char *line) {
    static_cast<Received *>(context)->lines.push_back(line);
  }
};

class DiagnosticHandlerTest : public SamplerFixture {
 protected:
  DiagnosticHandlerTest() : SamplerFixture(2, Creation::AtSetUp) {}

  // A device whose decoder NVML does not sample: each call writes a line.
  void SetUp() override {
    SamplerFixture::SetUp();
    fake_nvml_set_sizing(1, kDecoderSamples, NVML_ERROR_NOT_SUPPORTED, 0);
  }

  static SamplerResult Metrics(Sampler *on) {
    uint32_t gpu[100], decoder[100], gpuCount = 0, decoderCount = 0;
    return GetMetrics(on, 1, gpu, &gpuCount, decoder, &decoderCount);
  }
};

const char kNotSupported[] =
    "Metric 4 not supported for device with CUDA num: 1";

TEST_F(DiagnosticHandlerTest, LinesReachTheHandlerAndNotStandardOutput) {
  Received received;
  ASSERT_EQ(SetDiagnosticHandler(sampler, Received::Handle, &received),
            SAMPLER_SUCCESS);
  OutputCapture capture;
  EXPECT_EQ(Metrics(sampler), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(Metrics(sampler), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(received.lines,
            (std::vector<std::string>{kNotSupported, kNotSupported}));
}

// Every call that writes a line writes it through the handler.
TEST_F(DiagnosticHandlerTest, EveryCallsLinesGoThere) {
  fake_nvml_set_lookup(DefaultBusId(0).c_str(), NVML_SUCCESS, 1);
  Received received;
  ASSERT_EQ(SetDiagnosticHandler(sampler, Received::Handle, &received),
            SAMPLER_SUCCESS);
  OutputCapture capture;
  float percent = 0;
  uint64_t used = 0, total = 0;
  char uuid[SAMPLER_UUID_ROOM];
  SamplerSample gpuSamples[4], decoderSamples[4];
  SamplerStream gpu = {gpuSamples, 4, 0, 0};
  SamplerStream decoder = {decoderSamples, 4, 0, 0};
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent), SAMPLER_FAILURE);
  EXPECT_EQ(GetMemoryBytes(sampler, 0, &used, &total), SAMPLER_FAILURE);
  EXPECT_EQ(GetDeviceUuid(sampler, 0, uuid, sizeof uuid), SAMPLER_FAILURE);
  EXPECT_EQ(GetSamplesBounded(sampler, 1, &gpu, &decoder),
            SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(capture.Stop(), "");
  const std::string nullHandle =
      "Failed to get device from map with CUDA num: 0";
  EXPECT_EQ(received.lines,
            (std::vector<std::string>{nullHandle, nullHandle, nullHandle,
                                      kNotSupported}));
}

TEST_F(DiagnosticHandlerTest, NullHandlerRestoresStandardOutput) {
  Received received;
  ASSERT_EQ(SetDiagnosticHandler(sampler, Received::Handle, &received),
            SAMPLER_SUCCESS);
  ASSERT_EQ(SetDiagnosticHandler(sampler, nullptr, &received), SAMPLER_SUCCESS);
  OutputCapture capture;
  EXPECT_EQ(Metrics(sampler), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(capture.Stop(), std::string(kNotSupported) + "\n");
  EXPECT_TRUE(received.lines.empty());
}

// The library keeps no global handler: a second sampler, a handler of its
// own or none, and each one's lines stay its own.
TEST_F(DiagnosticHandlerTest, EachSamplerHasItsOwn) {
  Sampler *second = CreateSampler();
  Sampler *third = CreateSampler();
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  Received first, other;
  ASSERT_EQ(SetDiagnosticHandler(sampler, Received::Handle, &first),
            SAMPLER_SUCCESS);
  ASSERT_EQ(SetDiagnosticHandler(second, Received::Handle, &other),
            SAMPLER_SUCCESS);
  OutputCapture capture;
  EXPECT_EQ(Metrics(second), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(Metrics(third), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(capture.Stop(), std::string(kNotSupported) + "\n");
  EXPECT_TRUE(first.lines.empty());
  EXPECT_EQ(other.lines, std::vector<std::string>{kNotSupported});
  DisposeSampler(third);
  DisposeSampler(second);
}

}  // namespace
