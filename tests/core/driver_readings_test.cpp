// The delivery rules under every reading of NVML's documentation that the
// fake driver plays: a sizing call that counts only what waits (and finds
// nothing on a stream never used), and reads that come in the ring's slot
// order. Whatever the driver's reading, a host gets each sample once,
// oldest first, and an idle stream is no failure.
#include <string>
#include <vector>

#include "sampler_fixture.h"
#include "vendor/nvml_api.h"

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

class DeliveryFixture : public SamplerFixture {
 protected:
  DeliveryFixture() : SamplerFixture(1) {}

  // The driver as SetUp left it, with no sampler yet.
  void Machine() {
    DisposeSampler(sampler);
    sampler = nullptr;
    ArrangeDriver();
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
    OutputCapture capture;
    delivery.result =
        room == 0 ? GetMetrics(sampler, 0, gpu.data(), &gpuCount,
                               decoder.data(), &decoderCount)
                  : GetMetricsBounded(sampler, 0, gpu.data(), room, &gpuCount,
                                      decoder.data(), room, &decoderCount);
    delivery.line = capture.Stop();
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

  // Success without a line, and these values from each stream; `call`
  // names the call in a failure.
  static void ExpectDelivered(const std::string &call, const Delivery &delivery,
                              const Values &gpu, const Values &decoder) {
    SCOPED_TRACE(call);
    EXPECT_EQ(delivery.result, SAMPLER_SUCCESS);
    EXPECT_EQ(delivery.line, "");
    EXPECT_EQ(delivery.gpu, gpu);
    EXPECT_EQ(delivery.decoder, decoder);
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

  uint64_t stamp = 0;
  uint32_t nextValue = 1;
};

class DriverReadingTest : public UnderEachReading<DeliveryFixture> {};

// A decoder that never decoded (the sizing call may answer 6) and a GPU
// with nothing new are normal states: no failure, no line, no values, and
// the samples that come later are delivered.
TEST_P(DriverReadingTest, IdleAndNeverUsedStreamsGiveNothingWithoutFailure) {
  ASSERT_NE(Create(), nullptr);
  for (uint32_t room : {0u, 4u, 0u}) {
    ExpectDelivered("idle, room " + std::to_string(room), Call(room), {}, {});
  }

  Values gpu = Push(kGpuSamples, 3);
  ExpectDelivered("busy", Call(), gpu, {});

  Values decoder = Push(kDecoderSamples, 2);
  ExpectDelivered("decoding", Call(), {}, decoder);

  ExpectDelivered("idle again", Call(4), {}, {});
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
    ASSERT_NE(Create(), nullptr);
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

// A sizing count taken while little was waiting (what the available
// reading gives; scripted for the others) does not cap a later call
// whose room holds everything that waits.
TEST_P(DriverReadingTest, SmallSizingCountDoesNotCapALaterCall) {
  bool scripted = !SizingCountsWhatWaits();
  if (scripted) fake_nvml_set_sizing(0, kGpuSamples, 0, 2);
  Values first = Push(kGpuSamples, 2);
  ASSERT_NE(Create(), nullptr);
  ExpectDelivered("first", Call(), first, {});
  if (scripted) fake_nvml_set_sizing(0, kGpuSamples, 0, 100);

  Values many = Push(kGpuSamples, 40);
  ExpectDelivered("plain", Call(), many, {});

  Values more = Push(kGpuSamples, 40);
  ExpectDelivered("bounded", Call(40), more, {});
}

// The sizing call that a full read makes is only a question: refused, it
// fails nothing, and the records in hand are delivered.
TEST_P(DriverReadingTest, RefusedSizingAfterAFullReadFailsNothing) {
  fake_nvml_set_sizing(0, kGpuSamples, 0, 2);
  Values first = Push(kGpuSamples, 2);
  ASSERT_NE(Create(), nullptr);
  ExpectDelivered("first", Call(), first, {});

  fake_nvml_set_sizing(0, kGpuSamples, NVML_ERROR_UNKNOWN, 0);
  Values next = Push(kGpuSamples, 2);
  ExpectDelivered("sizing refused", Call(), next, {});
  ExpectDelivered("sizing refused, bounded", Call(1), {}, {});
  // Preparing, then once after each full read.
  EXPECT_EQ(fake_nvml_sizing_calls(0, kGpuSamples), 3u);
}

INSTANTIATE_TEST_SUITE_P(Readings, DriverReadingTest, EveryReading(),
                         ReadingParamName());

}  // namespace
