// Samplers on several threads failing at once: every line arrives whole.
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"

namespace {

// Four devices are each set to fail in a different way, then eight threads, each with its own
// sampler, call on all four for 250 rounds while output is captured. The text is split into lines
// and counted by content, so a torn or mixed line shows up as an extra kind. The fake is set up
// before the threads start, and the capture ends after all have joined.
class OutputLinesTest : public DriverFixture {};

TEST_F(OutputLinesTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 250;
  InstallDevices(4);
  fake_nvml_set_read_result(0, 1, 999);                 // GPU read fails
  fake_nvml_set_sizing(1, 4, 3, 0);                     // no decoder
  fake_nvml_set_memory(2, 3, 0, 0, 0);                  // memory refused
  fake_nvml_set_lookup(DefaultBusId(3).c_str(), 0, 1);  // null handle
  const std::vector<std::string> expected = {
      "Failed to get GPU utilization with NVML for device with CUDA num: 0\n",
      "Metric 4 not supported for device with CUDA num: 1\n",
      "Failed to get memory info with NVML for device with CUDA num: 2\n",
      "Failed to get device from map with CUDA num: 3\n",
  };

  StartCapture();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Sampler *sampler = CreateSampler();
      if (sampler == nullptr) return;
      uint32_t gpu[100], decoder[100], gpuCount, decoderCount;
      float percent;
      for (int round = 0; round < kRounds; ++round) {
        // Thread 0 takes the cases as 0, 1, 2, 3 and thread 1 as 1, 2, 3, 0, so different lines
        // compete at the same time.
        for (int step = 0; step < 4; ++step) {
          // Each thread walks the paths in its own order.
          switch ((step + t) % 4) {
            case 0:
              GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount);
              break;
            case 1:
              GetMetrics(sampler, 1, gpu, &gpuCount, decoder, &decoderCount);
              break;
            case 2:
              GetUsedMemoryPercent(sampler, 2, &percent);
              break;
            case 3:
              GetUsedMemoryPercent(sampler, 3, &percent);
              break;
          }
        }
      }
      DisposeSampler(sampler);
    });
  }
  for (std::thread &thread : threads) thread.join();
  const std::string output = StopCapture();

  std::map<std::string, int> seen;
  std::istringstream lines(output);
  std::string line;
  size_t length = 0;
  while (std::getline(lines, line)) {
    // getline drops the newline, so it is put back to match the expected texts. If the output
    // ended without one, length would come out one too large.
    line += '\n';
    length += line.size();
    ++seen[line];
  }
  EXPECT_EQ(length, output.size());  // the last line ends with its newline
  // Must come before the loop: seen[text] inserts a missing key and would hide that a line never
  // came.
  EXPECT_EQ(seen.size(), expected.size());
  for (const std::string &text : expected) {
    EXPECT_EQ(seen[text], kThreads * kRounds) << text;
  }
}

}  // namespace
