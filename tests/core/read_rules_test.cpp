// The rules of a read, one row per driver answer: what reaches the host,
// what stays untouched, and where the stream's cursor goes. Each row's
// answer comes after a first delivery, on a stream of capacity 4, and is
// followed by a call that shows what the row left behind.
#include <ostream>
#include <string>
#include <vector>

#include "sampler_fixture.h"
#include "vendor/nvml_api.h"

namespace {

constexpr uint32_t kCapacity = 4;  // both streams' sizing answer
constexpr uint32_t kArray = 8;     // the host's arrays, past the capacity
constexpr uint32_t kCanary = 0xdeadbeefu;
constexpr uint64_t kFirstStamp = 10;   // the first delivery, on both streams
constexpr uint64_t kLaterStamp = 100;  // waiting for the call after the row's

using Values = std::vector<uint32_t>;

struct ReadRule {
  const char *name;
  int32_t type;  // the stream that gets the answer; the other stays idle
  nvmlReturn_t answer;
  uint32_t countReturned;
  std::vector<FakeSample> records;
  uint32_t room;  // 0: GetMetrics, else GetMetricsBounded with this room
  SamplerResult expected;
  Values delivered;
  uint64_t nextCursor;
};

void PrintTo(const ReadRule &rule, std::ostream *os) { *os << rule.name; }

// More records than a read of the capacity can copy, all newer than the
// first delivery.
const std::vector<FakeSample> kFiveRecords = {
    {11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}};

// Three lines a row: its name and the stream that gets the answer; the
// driver's answer, the count it claims and the records it copies; the room
// (0: GetMetrics), the result, what is delivered and the cursor after.
// clang-format off
const ReadRule kReadRules[] = {
    {"Idle",                   kGpuSamples,
     NVML_ERROR_NOT_FOUND,   0,           {},
     0, SAMPLER_SUCCESS, {},                 10},
    {"IdleBounded",            kGpuSamples,
     NVML_ERROR_NOT_FOUND,   0,           {},
     3, SAMPLER_SUCCESS, {},                 10},
    {"InOrder",                kGpuSamples,
     NVML_SUCCESS,           2,           {{11, 1}, {12, 2}},
     0, SAMPLER_SUCCESS, Values{1, 2},       12},
    {"NewestFirst",            kGpuSamples,
     NVML_SUCCESS,           3,           {{14, 1}, {12, 2}, {11, 3}},
     0, SAMPLER_SUCCESS, Values{3, 2, 1},    14},
    {"Shuffled",               kDecoderSamples,
     NVML_SUCCESS,           3,           {{30, 3}, {90, 9}, {60, 6}},
     0, SAMPLER_SUCCESS, Values{3, 6, 9},    90},
    {"OlderThanTheCursor",     kGpuSamples,
     NVML_SUCCESS,           1,           {{5, 7}},
     0, SAMPLER_SUCCESS, {},                 10},
    {"AsOldAsTheCursor",       kGpuSamples,
     NVML_SUCCESS,           2,           {{10, 7}, {11, 8}},
     0, SAMPLER_SUCCESS, Values{8},          11},
    // The driver copies no more than the capacity the read offered, but may
    // claim any count.
    {"MoreThanTheCapacity",    kGpuSamples,
     NVML_SUCCESS,           9,           kFiveRecords,
     0, SAMPLER_SUCCESS, Values{1, 2, 3, 4}, 14},
    {"FarMoreThanTheCapacity", kGpuSamples,
     NVML_SUCCESS,           50,          kFiveRecords,
     0, SAMPLER_SUCCESS, Values{1, 2, 3, 4}, 14},
    {"LargestCount",           kDecoderSamples,
     NVML_SUCCESS,           0xffffffffu, kFiveRecords,
     0, SAMPLER_SUCCESS, Values{1, 2, 3, 4}, 14},
    {"BoundedByTheRoom",       kGpuSamples,
     NVML_SUCCESS,           3,           {{11, 1}, {13, 2}, {12, 3}},
     2, SAMPLER_SUCCESS, Values{1, 3},       12},
    // Samples that share a timestamp keep the driver's order; when the room
    // ends between them, the rest are never delivered: the next read asks
    // only for newer ones.
    {"SharedStampInOrder",     kGpuSamples,
     NVML_SUCCESS,           3,           {{11, 1}, {12, 2}, {12, 3}},
     0, SAMPLER_SUCCESS, Values{1, 2, 3},    12},
    {"SharedStampShuffled",    kDecoderSamples,
     NVML_SUCCESS,           4,           {{12, 2}, {11, 1}, {12, 3}, {12, 4}},
     0, SAMPLER_SUCCESS, Values{1, 2, 3, 4}, 12},
    {"RoomEndsInSharedStamp",  kGpuSamples,
     NVML_SUCCESS,           3,           {{11, 1}, {12, 2}, {12, 3}},
     2, SAMPLER_SUCCESS, Values{1, 2},       12},
    {"SuccessWithNone",        kGpuSamples,
     NVML_SUCCESS,           0,           {},
     0, SAMPLER_SUCCESS, {},                 10},
    {"DecoderSuccessWithNone", kDecoderSamples,
     NVML_SUCCESS,           0,           {},
     0, SAMPLER_SUCCESS, {},                 10},
    {"LostGpu",                kGpuSamples,
     NVML_ERROR_GPU_IS_LOST, 0,           {},
     0, SAMPLER_FAILURE, {},                 10},
    {"LostGpuBounded",         kGpuSamples,
     NVML_ERROR_GPU_IS_LOST, 0,           {},
     3, SAMPLER_FAILURE, {},                 10},
    {"GpuReadRefused",         kGpuSamples,
     NVML_ERROR_UNKNOWN,     0,           {},
     0, SAMPLER_FAILURE, {},                 10},
    {"DecoderReadRefused",     kDecoderSamples,
     NVML_ERROR_UNKNOWN,     0,           {},
     0, SAMPLER_FAILURE, {},                 10},
};
// clang-format on

// The other of the two streams.
int32_t OtherStream(int32_t type) {
  return type == kGpuSamples ? kDecoderSamples : kGpuSamples;
}

std::string FailureLine(int32_t type) {
  return type == kGpuSamples ? "Failed to get GPU utilization with NVML for "
                               "device with CUDA num: 0\n"
                             : "Failed to get decoding utilization with NVML "
                               "for device with CUDA num: 0\n";
}

class ReadRuleFixture : public SamplerFixture {
 protected:
  ReadRuleFixture() : SamplerFixture(1) {}

  // One call with canaries in every output, the arrays indexed by type.
  SamplerResult Call(uint32_t room) {
    for (Values *values : {&gpu, &decoder}) values->assign(kArray, kCanary);
    gpuCount = decoderCount = kCanary;
    OutputCapture capture;
    SamplerResult result =
        room == 0 ? GetMetrics(sampler, 0, gpu.data(), &gpuCount,
                               decoder.data(), &decoderCount)
                  : GetMetricsBounded(sampler, 0, gpu.data(), room, &gpuCount,
                                      decoder.data(), kArray, &decoderCount);
    line = capture.Stop();
    return result;
  }
  Values &ArrayOf(int32_t type) { return type == kGpuSamples ? gpu : decoder; }
  uint32_t CountOf(int32_t type) const {
    return type == kGpuSamples ? gpuCount : decoderCount;
  }

  Values gpu, decoder;
  uint32_t gpuCount = 0, decoderCount = 0;
  std::string line;
};

class ReadRuleTest : public RowsUnderEachReading<ReadRuleFixture, ReadRule> {};

TEST_P(ReadRuleTest, KeepsTheRules) {
  const ReadRule &rule = row();
  const int32_t other = OtherStream(rule.type);
  fake_nvml_set_sizing(0, kGpuSamples, NVML_SUCCESS, kCapacity);
  fake_nvml_set_sizing(0, kDecoderSamples, NVML_SUCCESS, kCapacity);
  fake_nvml_push_sample(0, kGpuSamples, kFirstStamp, 50);
  fake_nvml_push_sample(0, kDecoderSamples, kFirstStamp, 60);
  ASSERT_NE(Create(), nullptr);
  ASSERT_EQ(Call(0), SAMPLER_SUCCESS) << line;
  ASSERT_EQ(gpu[0], 50u);
  ASSERT_EQ(decoder[0], 60u);

  fake_nvml_queue_read(0, rule.type, rule.answer, rule.countReturned,
                       rule.records.data(),
                       static_cast<uint32_t>(rule.records.size()));
  const uint64_t otherReads = fake_nvml_reads(0, other);
  EXPECT_EQ(Call(rule.room), rule.expected);
  // The read that got the answer offered the stream's whole buffer.
  ReadSeen answered = LatestRead(0, rule.type);
  ASSERT_TRUE(answered.happened);
  EXPECT_EQ(answered.cursor, kFirstStamp);
  EXPECT_EQ(answered.countIn, kCapacity);

  const Values &values = ArrayOf(rule.type);
  const Values &otherValues = ArrayOf(other);
  if (rule.expected == SAMPLER_SUCCESS) {
    EXPECT_EQ(line, "");
    ASSERT_EQ(CountOf(rule.type), rule.delivered.size());
    EXPECT_EQ(Values(values.begin(), values.begin() + CountOf(rule.type)),
              rule.delivered);
    EXPECT_EQ(CountOf(other), 0u);
    EXPECT_EQ(otherValues, Values(kArray, kCanary));
  } else {
    EXPECT_EQ(line, FailureLine(rule.type));
    EXPECT_EQ(CountOf(rule.type), kCanary);
    // A GPU failure ends the call before the decoder is read; a decoder
    // failure leaves the GPU's (idle) count written.
    if (rule.type == kGpuSamples) {
      EXPECT_EQ(CountOf(other), kCanary);
      EXPECT_EQ(fake_nvml_reads(0, other), otherReads);
    } else {
      EXPECT_EQ(CountOf(other), 0u);
    }
    EXPECT_EQ(otherValues, Values(kArray, kCanary));
  }
  // Nothing past what was delivered, nor past the room.
  for (size_t i = rule.delivered.size(); i < kArray; ++i) {
    EXPECT_EQ(values[i], kCanary) << "index " << i;
  }

  // The next call reads from where the row left the cursor, and gets what
  // came since: nothing was lost to the row's answer.
  fake_nvml_push_sample(0, kGpuSamples, kLaterStamp, 70);
  fake_nvml_push_sample(0, kDecoderSamples, kLaterStamp, 80);
  ASSERT_EQ(Call(0), SAMPLER_SUCCESS) << line;
  ReadSeen next = LatestRead(0, rule.type);
  ASSERT_TRUE(next.happened);
  EXPECT_EQ(next.cursor, rule.nextCursor);
  EXPECT_EQ(next.countIn, kCapacity);
  EXPECT_EQ(LatestRead(0, other).cursor, kFirstStamp);
  EXPECT_EQ(Values(gpu.begin(), gpu.begin() + gpuCount), Values{70});
  EXPECT_EQ(Values(decoder.begin(), decoder.begin() + decoderCount),
            Values{80});
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadRuleTest,
                         ::testing::Combine(::testing::ValuesIn(kReadRules),
                                            EveryReading()),
                         RowAndReadingName<ReadRule>());

}  // namespace
