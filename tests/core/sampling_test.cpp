// GetMetrics: samples new since the previous call, per device, with the
// lines of its failures and nothing past an array's room.
#include <ostream>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

constexpr uint32_t kCanary = 0xdeadbeefu;
constexpr size_t kRoom = 100;  // the fake's default sizing answer
constexpr size_t kGuard = 16;  // canaries past the room

class SamplingTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    InstallDevices(2);
  }
  void TearDown() override {
    DisposeSampler(sampler);
    DriverFixture::TearDown();
  }

  void Create() {
    sampler = CreateSampler();
    ASSERT_NE(sampler, nullptr);
  }

  // One GetMetrics with canaries in every output; its stdout is kept.
  SamplerResult Poll(int32_t cudaNum) {
    gpu.assign(kRoom + kGuard, kCanary);
    decoder.assign(kRoom + kGuard, kCanary);
    gpuCount = decoderCount = kCanary;
    StartCapture();
    SamplerResult result = GetMetrics(sampler, cudaNum, gpu.data(), &gpuCount,
                                      decoder.data(), &decoderCount);
    output = StopCapture();
    return result;
  }

  static std::vector<uint32_t> Delivered(const std::vector<uint32_t> &values,
                                         uint32_t count) {
    if (count == kCanary) return {kCanary};  // count never written
    return std::vector<uint32_t>(values.begin(), values.begin() + count);
  }
  std::vector<uint32_t> Gpu() const { return Delivered(gpu, gpuCount); }
  std::vector<uint32_t> Decoder() const {
    return Delivered(decoder, decoderCount);
  }

  // Canaries intact from `from` to the end of the array.
  static bool UntouchedFrom(const std::vector<uint32_t> &values, size_t from) {
    for (size_t i = from; i < values.size(); ++i) {
      if (values[i] != kCanary) return false;
    }
    return true;
  }

  // Cursor and count passed to read number `index` of a stream.
  static uint64_t CursorOfRead(int32_t device, int32_t type, uint64_t index) {
    ReadSeen read = ReadAt(device, type, index);
    EXPECT_TRUE(read.happened) << "no read " << index;
    return read.cursor;
  }
  static uint32_t CountOfRead(int32_t device, int32_t type, uint64_t index) {
    ReadSeen read = ReadAt(device, type, index);
    EXPECT_TRUE(read.happened) << "no read " << index;
    return read.countIn;
  }

  Sampler *sampler = nullptr;
  std::vector<uint32_t> gpu, decoder;
  uint32_t gpuCount = 0, decoderCount = 0;
  std::string output;
};

using Values = std::vector<uint32_t>;

TEST_F(SamplingTest, FirstCallReadsFromZeroAndGetsWhatTheRingHoldsOldestFirst) {
  for (uint32_t i = 1; i <= 3; ++i)
    fake_nvml_push_sample(0, kGpuSamples, 10 * i, i);
  fake_nvml_push_sample(0, kDecoderSamples, 15, 70);
  fake_nvml_push_sample(0, kDecoderSamples, 25, 80);
  Create();

  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(output, "");
  EXPECT_EQ(Gpu(), (Values{1, 2, 3}));
  EXPECT_EQ(Decoder(), (Values{70, 80}));
  EXPECT_TRUE(UntouchedFrom(gpu, 3));
  EXPECT_TRUE(UntouchedFrom(decoder, 2));
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 0), 0u);
  EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 0), 0u);
  EXPECT_EQ(CountOfRead(0, kGpuSamples, 0), 100u);
  EXPECT_EQ(CountOfRead(0, kDecoderSamples, 0), 100u);
}

TEST_F(SamplingTest, FirstCallGetsOnlyTheNewestThatTheRingStillHolds) {
  for (uint32_t i = 1; i <= 150; ++i)
    fake_nvml_push_sample(0, kGpuSamples, i, i);
  Create();
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  ASSERT_EQ(gpuCount, 100u);
  EXPECT_EQ(gpu.front(), 51u);
  EXPECT_EQ(gpu[99], 150u);
  EXPECT_TRUE(UntouchedFrom(gpu, 100));
}

TEST_F(SamplingTest, LaterCallsGetOnlyNewSamplesFromTheNewestCursor) {
  fake_nvml_push_sample(0, kGpuSamples, 100, 1);
  fake_nvml_push_sample(0, kGpuSamples, 200, 2);
  fake_nvml_push_sample(0, kDecoderSamples, 150, 9);
  Create();
  ASSERT_EQ(Poll(0), SAMPLER_SUCCESS);

  fake_nvml_push_sample(0, kGpuSamples, 300, 3);
  fake_nvml_push_sample(0, kGpuSamples, 400, 4);
  fake_nvml_push_sample(0, kDecoderSamples, 350, 10);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{3, 4}));
  EXPECT_EQ(Decoder(), (Values{10}));
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 1), 200u);
  EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 1), 150u);

  fake_nvml_push_sample(0, kGpuSamples, 500, 5);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{5}));
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 2), 400u);
  EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 2), 350u);
  // Sized once, read from the same buffer ever after.
  EXPECT_EQ(fake_nvml_sizing_calls(0, kGpuSamples), 1u);
  EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples), 1u);
}

TEST_F(SamplingTest, IdleReadIsSuccessWithCountZeroAndTheCursorKept) {
  fake_nvml_push_sample(0, kGpuSamples, 100, 1);
  Create();
  // Decoder idle from the start: its ring is empty, the driver answers 6.
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(output, "");
  EXPECT_EQ(Gpu(), (Values{1}));
  EXPECT_EQ(decoderCount, 0u);
  EXPECT_TRUE(UntouchedFrom(decoder, 0));

  // Both idle.
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(output, "");
  EXPECT_EQ(gpuCount, 0u);
  EXPECT_EQ(decoderCount, 0u);
  EXPECT_TRUE(UntouchedFrom(gpu, 0));
  EXPECT_TRUE(UntouchedFrom(decoder, 0));

  fake_nvml_push_sample(0, kGpuSamples, 200, 2);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{2}));
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 1), 100u);
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 2), 100u);
  EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 2), 0u);
}

TEST_F(SamplingTest, SuccessWithNoRecordsIsCountZeroAndTheCursorKept) {
  fake_nvml_push_sample(0, kGpuSamples, 100, 1);
  fake_nvml_push_sample(0, kDecoderSamples, 100, 1);
  Create();
  ASSERT_EQ(Poll(0), SAMPLER_SUCCESS);
  fake_nvml_queue_read(0, kGpuSamples, 0, 0, nullptr, 0);
  fake_nvml_queue_read(0, kDecoderSamples, 0, 0, nullptr, 0);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(gpuCount, 0u);
  EXPECT_EQ(decoderCount, 0u);
  EXPECT_TRUE(UntouchedFrom(gpu, 0));
  EXPECT_TRUE(UntouchedFrom(decoder, 0));
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 2), 100u);
  EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 2), 100u);
}

TEST_F(SamplingTest, CursorIsTheNewestDeliveredAndNeverMovesBack) {
  Create();
  const FakeSample unordered[] = {{30, 3}, {90, 9}, {60, 6}};
  fake_nvml_queue_read(0, kGpuSamples, 0, 3, unordered, 3);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{3, 6, 9}));

  const FakeSample stale[] = {{40, 4}};
  fake_nvml_queue_read(0, kGpuSamples, 0, 1, stale, 1);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 1), 90u);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 2), 90u);
}

TEST_F(SamplingTest, MissingDecoderIsNotSupportedOnEveryCallWithoutReading) {
  fake_nvml_push_sample(1, kGpuSamples, 100, 1);
  fake_nvml_set_sizing(1, kDecoderSamples, 3, 0);
  Create();
  for (uint64_t round = 1; round <= 3; ++round) {
    EXPECT_EQ(Poll(1), SAMPLER_METRIC_NOT_SUPPORTED);
    EXPECT_EQ(output, "Metric 4 not supported for device with CUDA num: 1\n");
    EXPECT_EQ(gpuCount, kCanary);
    EXPECT_EQ(decoderCount, kCanary);
    EXPECT_TRUE(UntouchedFrom(gpu, 0));
    EXPECT_EQ(fake_nvml_sizing_calls(1, kDecoderSamples), round);
  }
  EXPECT_EQ(fake_nvml_sizing_calls(1, kGpuSamples), 1u);
  EXPECT_EQ(fake_nvml_reads(1, kGpuSamples), 0u);
  EXPECT_EQ(fake_nvml_reads(1, kDecoderSamples), 0u);
}

TEST_F(SamplingTest, MissingGpuSamplingIsNotSupportedBeforeTheDecoderIsAsked) {
  fake_nvml_set_sizing(0, kGpuSamples, 3, 0);
  Create();
  EXPECT_EQ(Poll(0), SAMPLER_METRIC_NOT_SUPPORTED);
  EXPECT_EQ(output, "Metric 1 not supported for device with CUDA num: 0\n");
  EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples), 0u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES), 1u);
}

struct SizingFailure {
  int32_t type;
  int32_t answer;
};
void PrintTo(const SizingFailure &c, std::ostream *os) {
  *os << "type " << c.type << " sizing answers " << c.answer;
}

class SizingFailureTest : public SamplingTest,
                          public ::testing::WithParamInterface<SizingFailure> {
};

TEST_P(SizingFailureTest, WritesItsLineFailsAndIsAskedAgainUntilItWorks) {
  const SizingFailure &c = GetParam();
  fake_nvml_push_sample(1, kGpuSamples, 100, 1);
  fake_nvml_push_sample(1, kDecoderSamples, 100, 2);
  fake_nvml_set_sizing(1, c.type, c.answer, 100);
  Create();
  const std::string line = "Failed to get metric " + std::to_string(c.type) +
                           " with NVML for device with CUDA num: 1\n";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Poll(1), SAMPLER_FAILURE);
    EXPECT_EQ(output, line);
    EXPECT_EQ(gpuCount, kCanary);
    EXPECT_EQ(decoderCount, kCanary);
  }
  EXPECT_EQ(fake_nvml_sizing_calls(1, c.type), 2u);
  EXPECT_EQ(fake_nvml_reads(1, kGpuSamples), 0u);

  fake_nvml_set_sizing(1, c.type, 0, 100);
  EXPECT_EQ(Poll(1), SAMPLER_SUCCESS);
  EXPECT_EQ(output, "");
  EXPECT_EQ(Gpu(), (Values{1}));
  EXPECT_EQ(Decoder(), (Values{2}));
  EXPECT_EQ(fake_nvml_sizing_calls(1, kGpuSamples),
            c.type == kGpuSamples ? 3u : 1u);
  EXPECT_EQ(fake_nvml_sizing_calls(1, kDecoderSamples),
            c.type == kGpuSamples ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Sampling, SizingFailureTest,
    ::testing::Values(
        SizingFailure{kGpuSamples, 2}, SizingFailure{kGpuSamples, 15},
        SizingFailure{kGpuSamples, 999}, SizingFailure{kDecoderSamples, 1},
        SizingFailure{kDecoderSamples, 4}, SizingFailure{kDecoderSamples, 999}),
    [](const ::testing::TestParamInfo<SizingFailure> &info) {
      return "Type" + std::to_string(info.param.type) + "Nvml" +
             std::to_string(info.param.answer);
    });

TEST_F(SamplingTest, GpuReadFailureWritesItsLineAndNothingElse) {
  fake_nvml_push_sample(1, kGpuSamples, 100, 1);
  fake_nvml_push_sample(1, kDecoderSamples, 100, 2);
  fake_nvml_set_read_result(1, kGpuSamples, 15);
  Create();
  EXPECT_EQ(Poll(1), SAMPLER_FAILURE);
  EXPECT_EQ(output,
            "Failed to get GPU utilization with NVML for device with CUDA num: "
            "1\n");
  EXPECT_EQ(gpuCount, kCanary);
  EXPECT_EQ(decoderCount, kCanary);
  EXPECT_TRUE(UntouchedFrom(gpu, 0));
  EXPECT_EQ(fake_nvml_reads(1, kDecoderSamples), 0u);

  // Nothing was delivered, so nothing is skipped once the GPU answers again.
  fake_nvml_set_read_result(1, kGpuSamples, 0);
  EXPECT_EQ(Poll(1), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{1}));
  EXPECT_EQ(Decoder(), (Values{2}));
  EXPECT_EQ(CursorOfRead(1, kGpuSamples, 1), 0u);
}

TEST_F(SamplingTest, DecoderReadFailureKeepsTheGpuSamplesDelivered) {
  fake_nvml_push_sample(1, kGpuSamples, 100, 1);
  fake_nvml_push_sample(1, kGpuSamples, 200, 2);
  fake_nvml_push_sample(1, kDecoderSamples, 100, 5);
  fake_nvml_set_read_result(1, kDecoderSamples, 999);
  Create();
  EXPECT_EQ(Poll(1), SAMPLER_FAILURE);
  EXPECT_EQ(output,
            "Failed to get decoding utilization with NVML for device with CUDA "
            "num: 1\n");
  EXPECT_EQ(Gpu(), (Values{1, 2}));
  EXPECT_EQ(decoderCount, kCanary);
  EXPECT_TRUE(UntouchedFrom(decoder, 0));

  fake_nvml_set_read_result(1, kDecoderSamples, 0);
  fake_nvml_push_sample(1, kGpuSamples, 300, 3);
  EXPECT_EQ(Poll(1), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{3}));  // the GPU cursor had moved
  EXPECT_EQ(Decoder(), (Values{5}));
  EXPECT_EQ(CursorOfRead(1, kGpuSamples, 1), 200u);
  EXPECT_EQ(CursorOfRead(1, kDecoderSamples, 1), 0u);
}

TEST_F(SamplingTest, SizingCountZeroIsNothingYetAndIsAskedAgain) {
  fake_nvml_push_sample(0, kGpuSamples, 100, 1);
  fake_nvml_set_sizing(0, kGpuSamples, 0, 0);
  Create();
  // No read of no records, which the driver would refuse (2).
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
    EXPECT_EQ(output, "");
    EXPECT_EQ(gpuCount, 0u);
    EXPECT_TRUE(UntouchedFrom(gpu, 0));
  }
  EXPECT_EQ(fake_nvml_sizing_calls(0, kGpuSamples), 2u);
  EXPECT_EQ(fake_nvml_reads(0, kGpuSamples), 0u);

  // A later count prepares the stream, and nothing was skipped.
  fake_nvml_set_sizing(0, kGpuSamples, 0, 4);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{1}));
  EXPECT_EQ(CountOfRead(0, kGpuSamples, 0), 4u);
}

TEST_F(SamplingTest, NeverWritesMoreThanCapacityWhateverCountTheDriverGives) {
  fake_nvml_set_sizing(0, kGpuSamples, 0, 4);
  fake_nvml_set_sizing(0, kDecoderSamples, 0, 2);
  Create();
  const FakeSample records[] = {{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}};
  fake_nvml_queue_read(0, kGpuSamples, 0, 50, records, 5);
  fake_nvml_queue_read(0, kDecoderSamples, 0, 0xffffffffu, records, 5);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{1, 2, 3, 4}));
  EXPECT_EQ(Decoder(), (Values{1, 2}));
  EXPECT_TRUE(UntouchedFrom(gpu, 4));
  EXPECT_TRUE(UntouchedFrom(decoder, 2));
  EXPECT_EQ(CountOfRead(0, kGpuSamples, 0), 4u);
  EXPECT_EQ(CountOfRead(0, kDecoderSamples, 0), 2u);

  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 1), 40u);
  EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 1), 20u);
}

TEST_F(SamplingTest, RingLargerThanCapacityComesOverSeveralCallsWithoutLoss) {
  fake_nvml_set_sizing(0, kGpuSamples, 0, 4);
  for (uint32_t i = 1; i <= 10; ++i)
    fake_nvml_push_sample(0, kGpuSamples, i, i);
  Create();
  Values seen;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(Poll(0), SAMPLER_SUCCESS);
    ASSERT_LE(gpuCount, 4u);
    EXPECT_TRUE(UntouchedFrom(gpu, 4));
    for (uint32_t value : Gpu()) seen.push_back(value);
  }
  EXPECT_EQ(seen, (Values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(SamplingTest, TwoDevicesPolledInTurnEachKeepTheirOwnStreams) {
  fake_nvml_set_sizing(0, kGpuSamples, 0, 5);
  fake_nvml_set_sizing(0, kDecoderSamples, 0, 6);
  fake_nvml_set_sizing(1, kGpuSamples, 0, 7);
  fake_nvml_set_sizing(1, kDecoderSamples, 0, 8);
  Create();

  // Timestamps interleave between the devices, as on a real machine.
  Values seen[2][2];
  uint64_t time = 1;
  for (int round = 0; round < 6; ++round) {
    for (int32_t device : {0, 1}) {
      for (int i = 0; i < 3; ++i) {
        uint32_t value = static_cast<uint32_t>(device * 1000 + time);
        fake_nvml_push_sample(device, kGpuSamples, time, value);
        fake_nvml_push_sample(device, kDecoderSamples, time + 1, value + 500);
        time += 2;
      }
    }
    for (int32_t device : {0, 1}) {
      ASSERT_EQ(Poll(device), SAMPLER_SUCCESS) << output;
      for (uint32_t value : Gpu()) seen[device][0].push_back(value);
      for (uint32_t value : Decoder()) seen[device][1].push_back(value);
    }
  }

  for (int32_t device : {0, 1}) {
    Values gpuExpected, decoderExpected;
    for (uint64_t t = 1; t < time; t += 2) {
      // Which device each timestamp went to: blocks of three per device.
      if (((t - 1) / 6) % 2 != static_cast<uint64_t>(device)) continue;
      gpuExpected.push_back(static_cast<uint32_t>(device * 1000 + t));
      decoderExpected.push_back(static_cast<uint32_t>(device * 1000 + t + 500));
    }
    EXPECT_EQ(seen[device][0], gpuExpected) << device;
    EXPECT_EQ(seen[device][1], decoderExpected) << device;
    EXPECT_EQ(fake_nvml_sizing_calls(device, kGpuSamples), 1u);
    EXPECT_EQ(fake_nvml_sizing_calls(device, kDecoderSamples), 1u);
  }
  // Each device's reads offer its own capacity.
  EXPECT_EQ(CountOfRead(0, kGpuSamples, 5), 5u);
  EXPECT_EQ(CountOfRead(0, kDecoderSamples, 5), 6u);
  EXPECT_EQ(CountOfRead(1, kGpuSamples, 5), 7u);
  EXPECT_EQ(CountOfRead(1, kDecoderSamples, 5), 8u);
}

TEST_F(SamplingTest, DecoderMissingOnOneDeviceLeavesTheOtherWhole) {
  fake_nvml_set_sizing(1, kDecoderSamples, 3, 0);
  Create();
  for (uint64_t round = 1; round <= 3; ++round) {
    fake_nvml_push_sample(0, kGpuSamples, 10 * round,
                          static_cast<uint32_t>(round));
    fake_nvml_push_sample(0, kDecoderSamples, 10 * round + 5,
                          static_cast<uint32_t>(round + 50));
    EXPECT_EQ(Poll(1), SAMPLER_METRIC_NOT_SUPPORTED);
    EXPECT_EQ(output, "Metric 4 not supported for device with CUDA num: 1\n");
    EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
    EXPECT_EQ(output, "");
    EXPECT_EQ(Gpu(), (Values{static_cast<uint32_t>(round)}));
    EXPECT_EQ(Decoder(), (Values{static_cast<uint32_t>(round + 50)}));
  }
  EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples), 1u);
  EXPECT_EQ(fake_nvml_sizing_calls(1, kDecoderSamples), 3u);
}

}  // namespace
