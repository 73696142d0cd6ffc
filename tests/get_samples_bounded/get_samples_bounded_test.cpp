// GetSamplesBounded: each stream read and reported on its own, samples with
// their timestamps oldest first and each once, the rooms obeyed, and the
// device's cursors shared with GetMetricsBounded.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sampler_fixture.h"
#include "vendor/nvml_info_api.h"

namespace {

constexpr uint32_t kUntouched = 0xdeadbeef;

// A sample as the host's array holds it: the padding left out.
struct Seen {
  uint64_t timestampUs;
  uint32_t value;
  bool operator==(const Seen &other) const {
    return timestampUs == other.timestampUs && value == other.value;
  }
};

void PrintTo(const Seen &seen, std::ostream *os) {
  *os << "{" << seen.timestampUs << ", " << seen.value << "}";
}

// Value v at timestamp 1000 * v, for v in [first, last].
std::vector<Seen> Samples(uint32_t first, uint32_t last) {
  std::vector<Seen> samples;
  for (uint32_t v = first; v <= last; ++v) samples.push_back({1000ull * v, v});
  return samples;
}

void Push(int32_t type, uint32_t first, uint32_t last) {
  for (const Seen &s : Samples(first, last)) {
    fake_nvml_push_sample(0, type, s.timestampUs, s.value);
  }
}

// One stream of a call: an array one past the room, filled with a marker,
// and the stream's fields set to values no call writes.
struct Stream {
  explicit Stream(uint32_t room) : array(room + 1) {
    for (SamplerSample &s : array) {
      s.timestampUs = kUntouched;
      s.value = kUntouched;
    }
    stream.samples = array.data();
    stream.room = room;
    stream.count = kUntouched;
    stream.result = static_cast<SamplerResult>(kUntouched);
  }
  Stream(const Stream &) = delete;

  // What was delivered; fails the test when the call wrote past it.
  std::vector<Seen> Delivered() const {
    if (stream.count > stream.room) {
      ADD_FAILURE() << "count " << stream.count << " beyond the room "
                    << stream.room;
      return {};
    }
    EXPECT_EQ(array[stream.count].timestampUs, kUntouched)
        << "written past the count";
    std::vector<Seen> seen;
    for (uint32_t i = 0; i < stream.count; ++i) {
      seen.push_back({array[i].timestampUs, array[i].value});
    }
    return seen;
  }
  bool Untouched() const {
    for (const SamplerSample &s : array) {
      if (s.timestampUs != kUntouched || s.value != kUntouched) return false;
    }
    return stream.count == kUntouched &&
           stream.result == static_cast<SamplerResult>(kUntouched);
  }

  std::vector<SamplerSample> array;
  SamplerStream stream = {};
};

class SamplesFixture : public SamplerFixture {
 protected:
  SamplesFixture() : SamplerFixture(1, Creation::AtSetUp) {}

  SamplerResult Call(Stream &gpu, Stream &decoder) {
    return GetSamplesBounded(sampler, 0, &gpu.stream, &decoder.stream);
  }
  // The GPU's samples of one call with `room`, the decoder given 100.
  std::vector<Seen> Gpu(uint32_t room) {
    Stream gpu(room), decoder(100);
    EXPECT_EQ(Call(gpu, decoder), SAMPLER_SUCCESS);
    EXPECT_EQ(gpu.stream.result, SAMPLER_SUCCESS);
    return gpu.Delivered();
  }
};

class SamplesTest : public UnderEachReading<SamplesFixture> {};
INSTANTIATE_TEST_SUITE_P(Readings, SamplesTest, EveryReading(),
                         ReadingParamName());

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

class SamplesRoomTest : public RowsUnderEachReading<SamplesFixture, RoomCase> {
};
using SamplesRoomTestName = RowAndReadingName<RoomCase, RoomCaseName>;

// Each call gets the oldest that fit, with their timestamps; the calls
// together get every sample once, in order.
TEST_P(SamplesRoomTest, DeliversAllWaitingSamplesOnceInOrder) {
  const RoomCase c = row();
  Push(kGpuSamples, 1, c.waiting);
  std::vector<Seen> delivered;
  for (int call = 0; call < 200 && delivered.size() < c.waiting; ++call) {
    std::vector<Seen> got = Gpu(c.room);
    ASSERT_EQ(got.size(),
              std::min<size_t>(c.room, c.waiting - delivered.size()));
    delivered.insert(delivered.end(), got.begin(), got.end());
  }
  EXPECT_EQ(delivered, Samples(1, c.waiting));
  EXPECT_TRUE(Gpu(c.room).empty()) << "nothing left, nothing repeated";
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, SamplesRoomTest,
    ::testing::Combine(::testing::Values(RoomCase{10, 1}, RoomCase{10, 3},
                                         RoomCase{10, 10}, RoomCase{10, 11},
                                         RoomCase{100, 2}, RoomCase{100, 100},
                                         RoomCase{100, 256}),
                       EveryReading()),
    SamplesRoomTestName());

// A host that mixes the calls loses and repeats nothing: the cursor is the
// device's, not the call's.
TEST_P(SamplesTest, SharesTheCursorsWithGetMetricsBounded) {
  Push(kGpuSamples, 1, 9);
  Push(kDecoderSamples, 1, 9);
  std::vector<uint32_t> gpu, decoder;
  for (int call = 0; call < 6; ++call) {
    if (call % 2 == 0) {
      Stream g(2), d(2);
      ASSERT_EQ(Call(g, d), SAMPLER_SUCCESS);
      for (const Seen &s : g.Delivered()) gpu.push_back(s.value);
      for (const Seen &s : d.Delivered()) decoder.push_back(s.value);
    } else {
      uint32_t g[2], d[2], gCount = 0, dCount = 0;
      ASSERT_EQ(GetMetricsBounded(sampler, 0, g, 2, &gCount, d, 2, &dCount),
                SAMPLER_SUCCESS);
      gpu.insert(gpu.end(), g, g + gCount);
      decoder.insert(decoder.end(), d, d + dCount);
    }
  }
  const std::vector<uint32_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(gpu, expected);
  EXPECT_EQ(decoder, expected);
}

// A room of 0 is a stream not asked for: no driver call for it, no line,
// and its samples wait, whatever the device can do.
TEST_P(SamplesTest, StreamWithoutRoomIsNotReadAndKeepsItsSamples) {
  Push(kGpuSamples, 1, 3);
  Push(kDecoderSamples, 1, 3);
  fake_nvml_set_sizing(0, kDecoderSamples, NVML_SUCCESS, 100);
  {
    Stream gpu(100), decoder(0);
    OutputCapture capture;
    ASSERT_EQ(Call(gpu, decoder), SAMPLER_SUCCESS);
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_EQ(gpu.Delivered(), Samples(1, 3));
    EXPECT_EQ(decoder.stream.count, 0u);
    EXPECT_EQ(decoder.stream.result, SAMPLER_SUCCESS);
    EXPECT_EQ(fake_nvml_sizing_calls(0, kDecoderSamples), 0u);
    EXPECT_EQ(fake_nvml_reads(0, kDecoderSamples), 0u);
  }
  Stream gpu(100), decoder(100);
  ASSERT_EQ(Call(gpu, decoder), SAMPLER_SUCCESS);
  EXPECT_EQ(decoder.Delivered(), Samples(1, 3));
  EXPECT_TRUE(gpu.Delivered().empty());
}

TEST_F(SamplesFixture, NoRoomAnywhereAsksNothing) {
  uint64_t before = fake_nvml_calls(FAKE_NVML_GET_SAMPLES) +
                    fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID);
  SamplerStream gpu = {nullptr, 0, kUntouched, 77};
  SamplerStream decoder = {nullptr, 0, kUntouched, 77};
  EXPECT_EQ(GetSamplesBounded(sampler, 0, &gpu, &decoder), SAMPLER_SUCCESS);
  EXPECT_EQ(gpu.count, 0u);
  EXPECT_EQ(gpu.result, SAMPLER_SUCCESS);
  EXPECT_EQ(decoder.count, 0u);
  EXPECT_EQ(decoder.result, SAMPLER_SUCCESS);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES) +
                fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID),
            before);
}

// How one stream's trouble is told: in that stream's result, with the line
// GetMetrics writes for it, while the other stream delivers.
struct StreamTroubleCase {
  const char *name;
  int32_t type;          // the stream in trouble
  bool sizingFails;      // else its reads fail
  nvmlReturn_t answer;   // what the driver answers there
  SamplerResult result;  // that stream's result, and the call's
  const char *line;      // the line, "%d" for the ordinal
};

void PrintTo(const StreamTroubleCase &c, std::ostream *os) { *os << c.name; }

const StreamTroubleCase kStreamTroubles[] = {
    {"DecoderNotSupported", kDecoderSamples, true, NVML_ERROR_NOT_SUPPORTED,
     SAMPLER_METRIC_NOT_SUPPORTED,
     "Metric 4 not supported for device with CUDA num: 0\n"},
    {"GpuNotSupported", kGpuSamples, true, NVML_ERROR_NOT_SUPPORTED,
     SAMPLER_METRIC_NOT_SUPPORTED,
     "Metric 1 not supported for device with CUDA num: 0\n"},
    {"DecoderSizingRefused", kDecoderSamples, true, NVML_ERROR_UNKNOWN,
     SAMPLER_FAILURE,
     "Failed to get metric 4 with NVML for device with CUDA num: 0\n"},
    {"GpuSizingRefused", kGpuSamples, true, NVML_ERROR_NO_PERMISSION,
     SAMPLER_FAILURE,
     "Failed to get metric 1 with NVML for device with CUDA num: 0\n"},
    {"DecoderReadFails", kDecoderSamples, false, NVML_ERROR_UNKNOWN,
     SAMPLER_FAILURE,
     "Failed to get decoding utilization with NVML for device with CUDA "
     "num: 0\n"},
    {"GpuLostOnRead", kGpuSamples, false, NVML_ERROR_GPU_IS_LOST,
     SAMPLER_FAILURE,
     "Failed to get GPU utilization with NVML for device with CUDA num: 0\n"},
};

class StreamTroubleTest
    : public RowsUnderEachReading<SamplesFixture, StreamTroubleCase> {};

TEST_P(StreamTroubleTest, OnlyThatStreamFailsAndTheOtherDelivers) {
  const StreamTroubleCase &c = row();
  const int32_t other = c.type == kGpuSamples ? kDecoderSamples : kGpuSamples;
  Push(kGpuSamples, 1, 4);
  Push(kDecoderSamples, 1, 4);
  if (c.sizingFails) {
    fake_nvml_set_sizing(0, c.type, c.answer, 0);
  } else {
    fake_nvml_set_read_result(0, c.type, c.answer);
  }
  Stream gpu(10), decoder(10);
  Stream &troubled = c.type == kGpuSamples ? gpu : decoder;
  Stream &fine = c.type == kGpuSamples ? decoder : gpu;
  OutputCapture capture;
  EXPECT_EQ(Call(gpu, decoder), c.result);
  EXPECT_EQ(capture.Stop(), c.line);
  EXPECT_EQ(troubled.stream.result, c.result);
  EXPECT_EQ(troubled.stream.count, 0u);
  EXPECT_TRUE(troubled.Delivered().empty());
  EXPECT_EQ(fine.stream.result, SAMPLER_SUCCESS);
  EXPECT_EQ(fine.Delivered(), Samples(1, 4));

  // The trouble gone, the stream delivers what waited, and the other has
  // lost nothing.
  if (c.sizingFails) {
    fake_nvml_set_sizing(0, c.type, NVML_SUCCESS, 100);
  } else {
    fake_nvml_set_read_result(0, c.type, NVML_SUCCESS);
  }
  Push(other, 5, 5);
  Stream gpu2(10), decoder2(10);
  EXPECT_EQ(Call(gpu2, decoder2), SAMPLER_SUCCESS);
  Stream &recovered = c.type == kGpuSamples ? gpu2 : decoder2;
  Stream &went = c.type == kGpuSamples ? decoder2 : gpu2;
  EXPECT_EQ(recovered.Delivered(), Samples(1, 4));
  EXPECT_EQ(went.Delivered(), Samples(5, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Troubles, StreamTroubleTest,
    ::testing::Combine(::testing::ValuesIn(kStreamTroubles), EveryReading()),
    RowAndReadingName<StreamTroubleCase>());

// Both streams in trouble: the call answers the GPU's.
TEST_F(SamplesFixture, BothFailingAnswersTheGpuStreamsResult) {
  fake_nvml_set_sizing(0, kGpuSamples, NVML_ERROR_UNKNOWN, 0);
  fake_nvml_set_sizing(0, kDecoderSamples, NVML_ERROR_NOT_SUPPORTED, 0);
  Stream gpu(4), decoder(4);
  OutputCapture capture;
  EXPECT_EQ(Call(gpu, decoder), SAMPLER_FAILURE);
  EXPECT_EQ(capture.Stop(),
            "Failed to get metric 1 with NVML for device with CUDA num: 0\n"
            "Metric 4 not supported for device with CUDA num: 0\n");
  EXPECT_EQ(gpu.stream.result, SAMPLER_FAILURE);
  EXPECT_EQ(decoder.stream.result, SAMPLER_METRIC_NOT_SUPPORTED);
}

// A device that cannot be used fails every stream asked for with its code;
// a stream without room stays a success.
struct DeviceTroubleCase {
  const char *name;
  int32_t cudaNum;
  nvmlReturn_t lookup;  // NVML's answer to the lookup of ordinal 0
  int nullHandle;
  SamplerResult result;
  const char *line;
};

void PrintTo(const DeviceTroubleCase &c, std::ostream *os) { *os << c.name; }

const DeviceTroubleCase kDeviceTroubles[] = {
    {"NoSuchOrdinal", 1, NVML_SUCCESS, 0, SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"NegativeOrdinal", -1, NVML_SUCCESS, 0, SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"NvmlUninitialized", 0, NVML_ERROR_UNINITIALIZED, 0,
     SAMPLER_NVML_UNINITIALIZED, ""},
    {"NvmlDoesNotKnowTheBusId", 0, NVML_ERROR_NOT_FOUND, 0,
     SAMPLER_NVML_DEVICE_NOT_FOUND, ""},
    {"NullHandle", 0, NVML_SUCCESS, 1, SAMPLER_FAILURE,
     "Failed to get device from map with CUDA num: 0\n"},
};

class DeviceTroubleTest
    : public SamplesFixture,
      public ::testing::WithParamInterface<DeviceTroubleCase> {};

TEST_P(DeviceTroubleTest, EveryStreamAskedGetsTheDevicesResult) {
  const DeviceTroubleCase &c = GetParam();
  fake_nvml_set_lookup(DefaultBusId(0).c_str(), c.lookup, c.nullHandle);
  Push(kGpuSamples, 1, 2);
  for (uint32_t decoderRoom : {10u, 0u}) {
    Stream gpu(10), decoder(decoderRoom);
    OutputCapture capture;
    EXPECT_EQ(
        GetSamplesBounded(sampler, c.cudaNum, &gpu.stream, &decoder.stream),
        c.result);
    EXPECT_EQ(capture.Stop(), c.line);
    EXPECT_EQ(gpu.stream.result, c.result);
    EXPECT_EQ(gpu.stream.count, 0u);
    EXPECT_EQ(decoder.stream.result,
              decoderRoom == 0 ? SAMPLER_SUCCESS : c.result);
    EXPECT_EQ(decoder.stream.count, 0u);
    EXPECT_TRUE(gpu.Delivered().empty());
  }
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceTroubleTest,
                         ::testing::ValuesIn(kDeviceTroubles), CaseName());

// Refused before any work: nothing written, not even a result, and no
// sample consumed.
struct RefusalCase {
  const char *name;
  bool nullSampler, nullGpu, nullDecoder, nullGpuArrayWithRoom,
      nullDecoderArrayWithRoom;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

const RefusalCase kRefusals[] = {
    {"NullSampler", true, false, false, false, false},
    {"NullGpuStream", false, true, false, false, false},
    {"NullDecoderStream", false, false, true, false, false},
    {"NullGpuArrayWithRoom", false, false, false, true, false},
    {"NullDecoderArrayWithRoom", false, false, false, false, true},
};

class RefusalTest : public SamplesFixture,
                    public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, WritesNothingAndConsumesNothing) {
  const RefusalCase &c = GetParam();
  Push(kGpuSamples, 1, 3);
  Push(kDecoderSamples, 1, 3);
  Stream gpu(10), decoder(10);
  if (c.nullGpuArrayWithRoom) gpu.stream.samples = nullptr;
  if (c.nullDecoderArrayWithRoom) decoder.stream.samples = nullptr;
  OutputCapture capture;
  EXPECT_EQ(GetSamplesBounded(c.nullSampler ? nullptr : sampler, 0,
                              c.nullGpu ? nullptr : &gpu.stream,
                              c.nullDecoder ? nullptr : &decoder.stream),
            SAMPLER_FAILURE);
  EXPECT_EQ(capture.Stop(), "");
  if (c.nullGpuArrayWithRoom) gpu.stream.samples = gpu.array.data();
  if (c.nullDecoderArrayWithRoom) decoder.stream.samples = decoder.array.data();
  EXPECT_TRUE(gpu.Untouched());
  EXPECT_TRUE(decoder.Untouched());
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES), 0u);

  Stream gpu2(10), decoder2(10);
  ASSERT_EQ(Call(gpu2, decoder2), SAMPLER_SUCCESS);
  EXPECT_EQ(gpu2.Delivered(), Samples(1, 3));
  EXPECT_EQ(decoder2.Delivered(), Samples(1, 3));
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusalTest, ::testing::ValuesIn(kRefusals),
                         CaseName());

// A null array is fine where its room is 0.
TEST_F(SamplesFixture, NullArrayWithoutRoomIsAccepted) {
  Push(kGpuSamples, 1, 2);
  Stream gpu(10);
  SamplerStream decoder = {nullptr, 0, kUntouched, 77};
  EXPECT_EQ(GetSamplesBounded(sampler, 0, &gpu.stream, &decoder),
            SAMPLER_SUCCESS);
  EXPECT_EQ(gpu.Delivered(), Samples(1, 2));
  EXPECT_EQ(decoder.count, 0u);
  EXPECT_EQ(decoder.result, SAMPLER_SUCCESS);
}

}  // namespace
