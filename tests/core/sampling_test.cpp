// GetMetrics: samples new since the previous call, per device, with the
// lines of its failures and nothing past an array's room.
#include <ostream>
#include <string>
#include <vector>

#include "sampler_fixture.h"

namespace {

constexpr uint32_t kCanary = 0xdeadbeefu;
// A stream's capacity as the fake's sizing call gives it by default: what
// GetMetrics may write into each array.
constexpr size_t kCapacity = 100;
constexpr size_t kGuard = 16;  // canaries past the capacity

class SamplingFixture : public SamplerFixture {
 protected:
  SamplingFixture() : SamplerFixture(2) {}

  // One GetMetrics with canaries in every output; its stdout is kept.
  SamplerResult Poll(int32_t cudaNum) {
    gpu.assign(kCapacity + kGuard, kCanary);
    decoder.assign(kCapacity + kGuard, kCanary);
    gpuCount = decoderCount = kCanary;
    OutputCapture capture;
    SamplerResult result = GetMetrics(sampler, cudaNum, gpu.data(), &gpuCount,
                                      decoder.data(), &decoderCount);
    output = capture.Stop();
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
  // Cursor passed to the latest read of a stream.
  static uint64_t LatestCursor(int32_t device, int32_t type) {
    ReadSeen read = LatestRead(device, type);
    EXPECT_TRUE(read.happened) << "no read";
    return read.cursor;
  }
  static uint32_t CountOfRead(int32_t device, int32_t type, uint64_t index) {
    ReadSeen read = ReadAt(device, type, index);
    EXPECT_TRUE(read.happened) << "no read " << index;
    return read.countIn;
  }

  std::vector<uint32_t> gpu, decoder;
  uint32_t gpuCount = 0, decoderCount = 0;
  std::string output;
};

using Values = std::vector<uint32_t>;

class SamplingTest : public UnderEachReading<SamplingFixture> {};

TEST_P(SamplingTest, FirstCallReadsFromZeroAndGetsWhatTheRingHoldsOldestFirst) {
  for (uint32_t i = 1; i <= 3; ++i)
    fake_nvml_push_sample(0, kGpuSamples, 10 * i, i);
  fake_nvml_push_sample(0, kDecoderSamples, 15, 70);
  fake_nvml_push_sample(0, kDecoderSamples, 25, 80);
  ASSERT_NE(Create(), nullptr);

  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(output, "");
  EXPECT_EQ(Gpu(), (Values{1, 2, 3}));
  EXPECT_EQ(Decoder(), (Values{70, 80}));
  EXPECT_TRUE(UntouchedFrom(gpu, 3));
  EXPECT_TRUE(UntouchedFrom(decoder, 2));
  EXPECT_EQ(CursorOfRead(0, kGpuSamples, 0), 0u);
  EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 0), 0u);
  // The capacity the sizing call gave, or what waited.
  EXPECT_EQ(CountOfRead(0, kGpuSamples, 0), IfSizingCountsWhatWaits(3u, 100u));
  EXPECT_EQ(CountOfRead(0, kDecoderSamples, 0),
            IfSizingCountsWhatWaits(2u, 100u));
}

TEST_P(SamplingTest, FirstCallGetsOnlyTheNewestThatTheRingStillHolds) {
  for (uint32_t i = 1; i <= 150; ++i)
    fake_nvml_push_sample(0, kGpuSamples, i, i);
  ASSERT_NE(Create(), nullptr);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  ASSERT_EQ(gpuCount, 100u);
  EXPECT_EQ(gpu.front(), 51u);
  EXPECT_EQ(gpu[99], 150u);
  EXPECT_TRUE(UntouchedFrom(gpu, 100));
  Values whole;
  for (uint32_t i = 51; i <= 150; ++i) whole.push_back(i);
  EXPECT_EQ(Gpu(), whole);

  // Then only what came since, however the driver ordered its ring.
  for (uint32_t i = 151; i <= 159; ++i)
    fake_nvml_push_sample(0, kGpuSamples, i, i);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{151, 152, 153, 154, 155, 156, 157, 158, 159}));
}

TEST_P(SamplingTest, LaterCallsGetOnlyNewSamplesFromTheNewestCursor) {
  fake_nvml_push_sample(0, kGpuSamples, 100, 1);
  fake_nvml_push_sample(0, kGpuSamples, 200, 2);
  fake_nvml_push_sample(0, kDecoderSamples, 150, 9);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Poll(0), SAMPLER_SUCCESS);

  fake_nvml_push_sample(0, kGpuSamples, 300, 3);
  fake_nvml_push_sample(0, kGpuSamples, 400, 4);
  fake_nvml_push_sample(0, kDecoderSamples, 350, 10);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{3, 4}));
  EXPECT_EQ(Decoder(), (Values{10}));
  EXPECT_EQ(LatestCursor(0, kGpuSamples), 200u);
  EXPECT_EQ(LatestCursor(0, kDecoderSamples), 150u);

  fake_nvml_push_sample(0, kGpuSamples, 500, 5);
  EXPECT_EQ(Poll(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Gpu(), (Values{5}));
  EXPECT_EQ(LatestCursor(0, kGpuSamples), 400u);
  EXPECT_EQ(LatestCursor(0, kDecoderSamples), 350u);
  // Prepared once: one sizing call, then every read into the same buffer.
  // Where the sizing call counts what waits, the buffer holds what waited, so a
  // read that fills it asks the sizing call again (and grows on the second
  // call): one read more on that call, and two sizing calls more.
  EXPECT_EQ(fake_nvml_sizing_calls(0, kGpuSamples),
            IfSizingCountsWhatWaits(3u, 1u));
  EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples),
            IfSizingCountsWhatWaits(3u, 1u));
  EXPECT_EQ(fake_nvml_reads(0, kGpuSamples), IfSizingCountsWhatWaits(4u, 3u));
  EXPECT_EQ(fake_nvml_reads(0, kDecoderSamples),
            IfSizingCountsWhatWaits(4u, 3u));
}

TEST_P(SamplingTest, IdleReadIsSuccessWithCountZeroAndTheCursorKept) {
  fake_nvml_push_sample(0, kGpuSamples, 100, 1);
  ASSERT_NE(Create(), nullptr);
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
  if (SizingCountsWhatWaits()) {
    // The sizing call finds nothing on the decoder: it stays unprepared and
    // unread, with no line, and is asked again on every call.
    EXPECT_EQ(fake_nvml_reads(0, kDecoderSamples), 0u);
    EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples), 3u);
  } else {
    EXPECT_EQ(CursorOfRead(0, kDecoderSamples, 2), 0u);
  }
}

TEST_P(SamplingTest, MissingDecoderIsNotSupportedOnEveryCallWithoutReading) {
  fake_nvml_push_sample(1, kGpuSamples, 100, 1);
  fake_nvml_set_sizing(1, kDecoderSamples, 3, 0);
  ASSERT_NE(Create(), nullptr);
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

TEST_P(SamplingTest, MissingGpuSamplingIsNotSupportedBeforeTheDecoderIsAsked) {
  fake_nvml_set_sizing(0, kGpuSamples, 3, 0);
  ASSERT_NE(Create(), nullptr);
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

struct SizingFailureName {
  std::string operator()(
      const ::testing::TestParamInfo<SizingFailure> &info) const {
    return "Type" + std::to_string(info.param.type) + "Nvml" +
           std::to_string(info.param.answer);
  }
};

class SizingFailureTest
    : public RowsUnderEachReading<SamplingFixture, SizingFailure> {};
using SizingFailureTestName =
    RowAndReadingName<SizingFailure, SizingFailureName>;

TEST_P(SizingFailureTest, WritesItsLineFailsAndIsAskedAgainUntilItWorks) {
  const SizingFailure &c = row();
  fake_nvml_push_sample(1, kGpuSamples, 100, 1);
  fake_nvml_push_sample(1, kDecoderSamples, 100, 2);
  fake_nvml_set_sizing(1, c.type, c.answer, 100);
  ASSERT_NE(Create(), nullptr);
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
  // The other stream is prepared once; where the sizing call counts what
  // waits, its buffer holds the one sample waiting, and the full read asks
  // again.
  const uint64_t otherSizing = IfSizingCountsWhatWaits(2u, 1u);
  EXPECT_EQ(fake_nvml_sizing_calls(1, kGpuSamples),
            c.type == kGpuSamples ? 3u : otherSizing);
  EXPECT_EQ(fake_nvml_sizing_calls(1, kDecoderSamples),
            c.type == kGpuSamples ? otherSizing : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Sampling, SizingFailureTest,
    ::testing::Combine(::testing::Values(SizingFailure{kGpuSamples, 2},
                                         SizingFailure{kGpuSamples, 15},
                                         SizingFailure{kGpuSamples, 999},
                                         SizingFailure{kDecoderSamples, 1},
                                         SizingFailure{kDecoderSamples, 4},
                                         SizingFailure{kDecoderSamples, 999}),
                       EveryReading()),
    SizingFailureTestName());

TEST_P(SamplingTest, DecoderReadFailureKeepsTheGpuSamplesDelivered) {
  fake_nvml_push_sample(1, kGpuSamples, 100, 1);
  fake_nvml_push_sample(1, kGpuSamples, 200, 2);
  fake_nvml_push_sample(1, kDecoderSamples, 100, 5);
  fake_nvml_set_read_result(1, kDecoderSamples, 999);
  ASSERT_NE(Create(), nullptr);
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

TEST_P(SamplingTest, SizingCountZeroIsNothingYetAndIsAskedAgain) {
  fake_nvml_push_sample(0, kGpuSamples, 100, 1);
  fake_nvml_set_sizing(0, kGpuSamples, 0, 0);
  ASSERT_NE(Create(), nullptr);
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

// A sizing count that stays below what the ring holds, fixed by the test:
// under the readings whose reads come oldest first. A read in slot order
// with a buffer below what waits would leave older samples behind, and no
// sizing call of those readings stays below what waits: it gives the
// capacity, or counts what waits when asked again.
class SmallSizingCountTest : public UnderEachReading<SamplingFixture> {};

TEST_P(SmallSizingCountTest,
       RingLargerThanCapacityComesOverSeveralCallsWithoutLoss) {
  fake_nvml_set_sizing(0, kGpuSamples, 0, 4);
  for (uint32_t i = 1; i <= 10; ++i)
    fake_nvml_push_sample(0, kGpuSamples, i, i);
  ASSERT_NE(Create(), nullptr);
  Values seen;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(Poll(0), SAMPLER_SUCCESS);
    ASSERT_LE(gpuCount, 4u);
    EXPECT_TRUE(UntouchedFrom(gpu, 4));
    for (uint32_t value : Gpu()) seen.push_back(value);
  }
  EXPECT_EQ(seen, (Values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_P(SamplingTest, TwoDevicesPolledInTurnEachKeepTheirOwnStreams) {
  fake_nvml_set_sizing(0, kGpuSamples, 0, 5);
  fake_nvml_set_sizing(0, kDecoderSamples, 0, 6);
  fake_nvml_set_sizing(1, kGpuSamples, 0, 7);
  fake_nvml_set_sizing(1, kDecoderSamples, 0, 8);
  ASSERT_NE(Create(), nullptr);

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

TEST_P(SamplingTest, DecoderMissingOnOneDeviceLeavesTheOtherWhole) {
  fake_nvml_set_sizing(1, kDecoderSamples, 3, 0);
  ASSERT_NE(Create(), nullptr);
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
  // Where the sizing call counts what waits, each call's full read of the one
  // new sample asks the sizing call again.
  EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples),
            IfSizingCountsWhatWaits(3u, 1u));
  EXPECT_EQ(fake_nvml_sizing_calls(1, kDecoderSamples), 3u);
}

INSTANTIATE_TEST_SUITE_P(Sampling, SamplingTest, EveryReading(),
                         ReadingParamName());
INSTANTIATE_TEST_SUITE_P(Sampling, SmallSizingCountTest,
                         ::testing::Values(FAKE_NVML_READING_RING,
                                           FAKE_NVML_READING_AVAILABLE),
                         ReadingParamName());

}  // namespace
