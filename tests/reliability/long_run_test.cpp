// A host polling for hours: a million steady-state calls on one sampler must
// leave memory use where it started. GPUSAMPLER_LONG_RUN_CALLS shortens the
// run where each call is costly (valgrind).
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include "allocation_counter.h"
#include "sampler_fixture.h"

namespace {

constexpr uint32_t kCapacity = 100;

int64_t CallsToMake() {
  const char *text = getenv("GPUSAMPLER_LONG_RUN_CALLS");
  if (text != nullptr && atoll(text) > 0) return atoll(text);
  return 1000000;
}

// Bytes the C heap has handed out and not had back, the whole process.
size_t HeapInUse() { return mallinfo2().uordblks; }

long ResidentPages() {
  long size = 0, resident = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  if (fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
  fclose(statm);
  return resident;
}

class OneDevice : public SamplerFixture {
 protected:
  OneDevice() : SamplerFixture(1) {}
};

class LongRunTest : public UnderEachReading<OneDevice> {};

TEST_P(LongRunTest, MillionCallsKeepMemoryFlat) {
  // Where the sizing call counts what waits, the fake answers it.
  if (!SizingCountsWhatWaits()) {
    fake_nvml_set_sizing(0, kGpuSamples, 0, kCapacity);
    fake_nvml_set_sizing(0, kDecoderSamples, 0, kCapacity);
  }
  fake_nvml_set_memory(0, 0, 1000, 500, 500);

  Sampler *sampler =
      Counted(nullptr, Shortage::None, 0, [] { return CreateSampler(); });
  ASSERT_NE(sampler, nullptr);
  uint32_t gpu[kCapacity], decoder[kCapacity], gpuCount = 0, decoderCount = 0;
  uint64_t timeStamp = 0;
  int64_t libraryAllocations = 0;
  bool allDelivered = true;
  int64_t firstMiss = -1;  // the first call that did not deliver
  auto expect = [&](int64_t call, bool delivered) {
    if (!delivered && allDelivered) firstMiss = call;
    allDelivered &= delivered;
  };

  // A new GPU sample before each sampling call, an idle decoder, and every
  // fourth call a memory query: the shape of a host's polling loop.
  auto poll = [&](int64_t call) {
    if (call % 4 == 3) {
      float percent = 0;
      int64_t n = 0;
      SamplerResult r = Counted(&n, Shortage::None, 0, [&] {
        return GetUsedMemoryPercent(sampler, 0, &percent);
      });
      libraryAllocations += n;
      expect(call, r == SAMPLER_SUCCESS && percent == 50.0f);
      return;
    }
    fake_nvml_push_sample(0, kGpuSamples, ++timeStamp,
                          static_cast<uint32_t>(call));
    int64_t n = 0;
    SamplerResult r = Counted(&n, Shortage::None, 0, [&] {
      return GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount);
    });
    libraryAllocations += n;
    expect(call, r == SAMPLER_SUCCESS && gpuCount == 1 &&
                     gpu[0] == static_cast<uint32_t>(call) &&
                     decoderCount == 0);
  };

  // Warm up: streams prepared, the driver's logs at their full length.
  const int64_t warmUp = 10000;
  for (int64_t call = 0; call < warmUp; ++call) poll(call);
  if (!allDelivered) {
    Counted(nullptr, Shortage::None, 0, [&] { DisposeSampler(sampler); });
    FAIL() << "call " << firstMiss << " did not deliver its sample";
  }
  libraryAllocations = 0;
  int64_t liveAtStart = LiveCountedAllocations();
  size_t heapAtStart = HeapInUse();
  long pagesAtStart = ResidentPages();

  const int64_t calls = CallsToMake();
  for (int64_t call = warmUp; call < warmUp + calls; ++call) poll(call);

  int64_t liveAtEnd = LiveCountedAllocations();
  size_t heapAtEnd = HeapInUse();
  long pagesAtEnd = ResidentPages();
  printf(
      "long run: %lld calls; library allocations %lld; live library "
      "allocations %lld -> %lld; heap in use %zu -> %zu bytes; resident "
      "%ld -> %ld pages\n",
      static_cast<long long>(calls), static_cast<long long>(libraryAllocations),
      static_cast<long long>(liveAtStart), static_cast<long long>(liveAtEnd),
      heapAtStart, heapAtEnd, pagesAtStart, pagesAtEnd);
  RecordProperty("heap_at_start", static_cast<int>(heapAtStart));
  RecordProperty("heap_at_end", static_cast<int>(heapAtEnd));

  EXPECT_TRUE(allDelivered)
      << "call " << firstMiss << " did not deliver its sample";
  // Steady state allocates nothing, so nothing can pile up.
  EXPECT_EQ(libraryAllocations, 0);
  EXPECT_EQ(liveAtEnd, liveAtStart);
  // The whole process, fakes included, stays flat too (where a sanitizer
  // owns the heap, mallinfo2 reads 0 at both ends).
  EXPECT_LE(heapAtEnd, heapAtStart + 4096);

  Counted(nullptr, Shortage::None, 0, [&] { DisposeSampler(sampler); });
  EXPECT_EQ(LiveCountedAllocations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Polling, LongRunTest, EveryReading(),
                         ReadingParamName());

}  // namespace
