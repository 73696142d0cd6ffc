// Samplers on many threads at once, the way a host with several workers uses
// the library: built with ThreadSanitizer this must report nothing, and the
// diagnostic lines that failing devices write must each come out whole and
// once, on standard output or at the handler of the sampler that wrote it. The
// host unties its C++ streams from C stdio first, as many do for speed: what
// the library writes must not depend on that.
#include <stdlib.h>

#include <atomic>
#include <ios>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"

namespace {

constexpr int kThreads = 16;
constexpr int kDevices = 4;
constexpr uint32_t kCapacity = 100;
// Device 2's decoder reads fail; device 3's memory queries fail.
constexpr int32_t kDecoderFails = 2;
constexpr int32_t kMemoryFails = 3;

int CallsPerThread() {
  const char *text = getenv("GPUSAMPLER_THREAD_CALLS");
  if (text != nullptr && atoi(text) > 0) return atoi(text);
  return 4000;
}

struct Tally {
  int calls = 0;
  int decoderFailures = 0;  // each one writes a line
  int memoryFailures = 0;   // each one writes a line
  int samples = 0;
  bool ordered = true;  // per device and stream, values only increase
  bool codesAsExpected = true;
  std::vector<std::string> handled;  // what reached this sampler's handler
};

void Handle(void *context, const char *line) {
  static_cast<Tally *>(context)->handled.push_back(line);
}

// How a thread's host reads: GetMetricsBounded with its lines on standard
// output, or GetSamplesBounded with them at a handler of its own.
enum class Host { kMetricsToStandardOutput, kSamplesToHandler };

// GetSamplesBounded as GetMetricsBounded: the values, and the decoder's
// failure as the call's.
SamplerResult ReadSamples(Sampler *sampler, int32_t ordinal, uint32_t room,
                          std::vector<uint32_t> &gpu, uint32_t *gpuCount,
                          std::vector<uint32_t> &decoder,
                          uint32_t *decoderCount) {
  std::vector<SamplerSample> gpuSamples(room), decoderSamples(room);
  SamplerStream gpuStream = {gpuSamples.data(), room, 0, 0};
  SamplerStream decoderStream = {decoderSamples.data(), room, 0, 0};
  SamplerResult result =
      GetSamplesBounded(sampler, ordinal, &gpuStream, &decoderStream);
  *gpuCount = gpuStream.count;
  *decoderCount = decoderStream.count;
  for (uint32_t i = 0; i < gpuStream.count; ++i) gpu[i] = gpuSamples[i].value;
  for (uint32_t i = 0; i < decoderStream.count; ++i) {
    decoder[i] = decoderSamples[i].value;
  }
  return result;
}

// One host thread: its own sampler, all four devices in turn.
Tally Poll(int thread, int calls, Host host = Host::kMetricsToStandardOutput) {
  Tally tally;
  Sampler *sampler = CreateSampler();
  if (sampler == nullptr) {
    tally.codesAsExpected = false;
    return tally;
  }
  if (host == Host::kSamplesToHandler) {
    tally.codesAsExpected &=
        SetDiagnosticHandler(sampler, Handle, &tally) == SAMPLER_SUCCESS;
  }
  std::vector<uint32_t> gpu(kCapacity), decoder(kCapacity);
  uint32_t lastGpu[kDevices] = {}, lastDecoder[kDevices] = {};
  for (int call = 0; call < calls; ++call) {
    int32_t ordinal = (call + thread) % kDevices;
    SamplerResult result;
    if (call % 3 == 2) {
      float percent = 0;
      result = GetUsedMemoryPercent(sampler, ordinal, &percent);
      tally.codesAsExpected &=
          result ==
          (ordinal == kMemoryFails ? SAMPLER_FAILURE : SAMPLER_SUCCESS);
    } else {
      uint32_t gpuCount = 0, decoderCount = 0;
      uint32_t room = call % 3 == 0 ? kCapacity : 7;
      result =
          host == Host::kSamplesToHandler
              ? ReadSamples(sampler, ordinal, room, gpu, &gpuCount, decoder,
                            &decoderCount)
              : GetMetricsBounded(sampler, ordinal, gpu.data(), room, &gpuCount,
                                  decoder.data(), room, &decoderCount);
      tally.codesAsExpected &=
          result ==
          (ordinal == kDecoderFails ? SAMPLER_FAILURE : SAMPLER_SUCCESS);
      for (uint32_t i = 0; i < gpuCount; ++i) {
        tally.ordered &= gpu[i] > lastGpu[ordinal];
        lastGpu[ordinal] = gpu[i];
      }
      if (result == SAMPLER_SUCCESS) {
        for (uint32_t i = 0; i < decoderCount; ++i) {
          tally.ordered &= decoder[i] > lastDecoder[ordinal];
          lastDecoder[ordinal] = decoder[i];
        }
      }
      tally.samples += static_cast<int>(gpuCount);
    }
    ++tally.calls;
    if (result != SAMPLER_SUCCESS) {
      ++(call % 3 == 2 ? tally.memoryFailures : tally.decoderFailures);
    }
  }
  DisposeSampler(sampler);
  return tally;
}

class ThreadsTest : public DriverFixture {};

const char kDecoderLine[] =
    "Failed to get decoding utilization with NVML for device with CUDA num: 2";
const char kMemoryLine[] =
    "Failed to get memory info with NVML for device with CUDA num: 3";

TEST_F(ThreadsTest, SixteenSamplersOnSixteenThreads) {
  InstallDevices(kDevices);
  for (int32_t device = 0; device < kDevices; ++device) {
    fake_nvml_set_sizing(device, kGpuSamples, 0, kCapacity);
    fake_nvml_set_sizing(device, kDecoderSamples, 0, kCapacity);
    fake_nvml_set_memory(device, 0, 1000, 600, 400);
  }
  fake_nvml_set_read_result(kDecoderFails, kDecoderSamples, 15);
  fake_nvml_set_memory(kMemoryFails, 999, 0, 0, 0);

  // The driver keeps taking samples while the hosts poll.
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    uint64_t timeStamp = 0;
    while (!stop.load()) {
      ++timeStamp;
      for (int32_t device = 0; device < kDevices; ++device) {
        uint32_t value = static_cast<uint32_t>(timeStamp);
        fake_nvml_push_sample(device, kGpuSamples, timeStamp, value);
        fake_nvml_push_sample(device, kDecoderSamples, timeStamp, value);
      }
      std::this_thread::yield();
    }
  });

  const int calls = CallsPerThread();
  std::vector<Tally> tallies(kThreads);
  OutputCapture capture;
  {
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
      hosts.emplace_back([&, t] { tallies[t] = Poll(t, calls); });
    }
    for (std::thread &host : hosts) host.join();
  }
  std::string output = capture.Stop();
  stop.store(true);
  driver.join();

  int decoderFailures = 0, memoryFailures = 0, samples = 0;
  for (const Tally &tally : tallies) {
    EXPECT_EQ(tally.calls, calls);
    EXPECT_TRUE(tally.codesAsExpected);
    EXPECT_TRUE(tally.ordered) << "a sample came twice or out of order";
    decoderFailures += tally.decoderFailures;
    memoryFailures += tally.memoryFailures;
    samples += tally.samples;
  }
  EXPECT_GT(decoderFailures, 0);
  EXPECT_GT(memoryFailures, 0);

  // Every line whole, and exactly one line per failed call.
  const std::string decoderLine = kDecoderLine;
  const std::string memoryLine = kMemoryLine;
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
  std::istringstream lines(output);
  std::string line;
  int decoderLines = 0, memoryLines = 0, torn = 0;
  while (std::getline(lines, line)) {
    if (line == decoderLine) {
      ++decoderLines;
    } else if (line == memoryLine) {
      ++memoryLines;
    } else if (++torn == 1) {
      ADD_FAILURE() << "torn or foreign line: \"" << line << "\"";
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(decoderLines, decoderFailures);
  EXPECT_EQ(memoryLines, memoryFailures);
  const int count = decoderLines + memoryLines + torn;
  printf(
      "threads: %d samplers x %d calls = %d calls, %d lines, %d GPU "
      "samples\n",
      kThreads, calls, kThreads * calls, count, samples);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

// Half the samplers have a handler each: their lines reach that handler
// alone, whole and once per failed call, and none of them standard output,
// where the other half's lines still go.
TEST_F(ThreadsTest, EachSamplersLinesReachItsOwnHandler) {
  InstallDevices(kDevices);
  for (int32_t device = 0; device < kDevices; ++device) {
    fake_nvml_set_sizing(device, kGpuSamples, 0, kCapacity);
    fake_nvml_set_sizing(device, kDecoderSamples, 0, kCapacity);
    fake_nvml_set_memory(device, 0, 1000, 600, 400);
    for (uint64_t t = 1; t <= 50; ++t) {
      fake_nvml_push_sample(device, kGpuSamples, t, static_cast<uint32_t>(t));
    }
  }
  fake_nvml_set_read_result(kDecoderFails, kDecoderSamples, 15);
  fake_nvml_set_memory(kMemoryFails, 999, 0, 0, 0);

  const int calls = CallsPerThread() / 4;
  std::vector<Tally> tallies(kThreads);
  OutputCapture capture;
  {
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
      Host host =
          t % 2 == 1 ? Host::kSamplesToHandler : Host::kMetricsToStandardOutput;
      hosts.emplace_back([&, t, host] { tallies[t] = Poll(t, calls, host); });
    }
    for (std::thread &host : hosts) host.join();
  }
  std::string output = capture.Stop();

  int printedFailures = 0;
  for (int t = 0; t < kThreads; ++t) {
    const Tally &tally = tallies[t];
    EXPECT_TRUE(tally.codesAsExpected) << t;
    EXPECT_TRUE(tally.ordered) << t;
    if (t % 2 == 0) {
      EXPECT_TRUE(tally.handled.empty()) << t;
      printedFailures += tally.decoderFailures + tally.memoryFailures;
      continue;
    }
    int decoderLines = 0, memoryLines = 0;
    for (const std::string &line : tally.handled) {
      decoderLines += line == kDecoderLine;
      memoryLines += line == kMemoryLine;
    }
    EXPECT_EQ(decoderLines + memoryLines,
              static_cast<int>(tally.handled.size()))
        << "a foreign line at thread " << t;
    EXPECT_EQ(decoderLines, tally.decoderFailures) << t;
    EXPECT_EQ(memoryLines, tally.memoryFailures) << t;
  }
  std::istringstream lines(output);
  std::string line;
  int printed = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line == kDecoderLine || line == kMemoryLine) << line;
    ++printed;
  }
  EXPECT_GT(printed, 0);
  EXPECT_EQ(printed, printedFailures);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

}  // namespace

// The host's own start: its C++ streams untied from C stdio before anything
// is written.
int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
