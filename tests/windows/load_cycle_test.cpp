// gpusampler.dll loaded, used and freed again and again in one process, as a
// host that loads it on demand does: each round starts from nothing and
// leaves nothing behind. The fakes stay loaded throughout (this program links
// them), so their counters see every round.
#include <windows.h>

#include "driver_fixture.h"

namespace {

constexpr int kRounds = 100;

struct Exports {
  decltype(&CreateSampler) createSampler;
  decltype(&DisposeSampler) disposeSampler;
  decltype(&GetMetrics) getMetrics;
  decltype(&GetMetricsBounded) getMetricsBounded;
  decltype(&GetUsedMemoryPercent) getUsedMemoryPercent;
};

template <typename Function>
bool Resolve(HMODULE module, const char *name, Function *out) {
  // Through void(*)(), the generic function pointer, to the real type.
  *out = reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return *out != nullptr;
}

bool ResolveAll(HMODULE module, Exports *e) {
  return Resolve(module, "CreateSampler", &e->createSampler) &&
         Resolve(module, "DisposeSampler", &e->disposeSampler) &&
         Resolve(module, "GetMetrics", &e->getMetrics) &&
         Resolve(module, "GetMetricsBounded", &e->getMetricsBounded) &&
         Resolve(module, "GetUsedMemoryPercent", &e->getUsedMemoryPercent);
}

class LoadCycleTest : public DriverFixture {
 protected:
  // Device 0 has one new GPU sample and a quarter of its memory in use;
  // device 1 refuses its memory query.
  static void ScriptRound(uint32_t value) {
    fake_cuda_reset();
    fake_nvml_reset();
    InstallDevices(2);
    fake_nvml_push_sample(0, kGpuSamples, 1000, value);
    fake_nvml_set_memory(0, 0, 1000, 750, 250);
    fake_nvml_set_memory(1, 999, 0, 0, 0);
  }

  static void UseOnce(const Exports &e, uint32_t value) {
    Sampler *sampler = e.createSampler();
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(fake_nvml_init_references(), 1);

    uint32_t gpu[100], decoder[100], gpuCount = 99, decoderCount = 99;
    ASSERT_EQ(e.getMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
              SAMPLER_SUCCESS);
    ASSERT_EQ(gpuCount, 1u);
    EXPECT_EQ(gpu[0], value);
    EXPECT_EQ(decoderCount, 0u);
    EXPECT_EQ(e.getMetricsBounded(sampler, 0, gpu, 100, &gpuCount, decoder, 100,
                                  &decoderCount),
              SAMPLER_SUCCESS);
    EXPECT_EQ(gpuCount, 0u);

    float percent = -1.0f;
    EXPECT_EQ(e.getUsedMemoryPercent(sampler, 0, &percent), SAMPLER_SUCCESS);
    EXPECT_EQ(percent, 25.0f);
    OutputCapture capture;
    EXPECT_EQ(e.getUsedMemoryPercent(sampler, 1, &percent), SAMPLER_FAILURE);
    EXPECT_EQ(capture.Stop(),
              "Failed to get memory info with NVML for device with CUDA num: "
              "1\n");

    e.disposeSampler(sampler);
    EXPECT_EQ(fake_nvml_init_references(), 0);
    EXPECT_EQ(fake_nvml_calls(FAKE_NVML_INIT), 1u);
    EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 1u);
  }
};

TEST_F(LoadCycleTest, LoadUseAndFreeAHundredTimes) {
  ASSERT_EQ(GetModuleHandleW(L"gpusampler.dll"), nullptr)
      << "the program must load the DLL itself";
  DWORD handlesAfterFirstRound = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    uint32_t value = static_cast<uint32_t>(round % 101);
    ScriptRound(value);

    HMODULE module = LoadLibraryW(L"gpusampler.dll");
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    Exports exports = {};
    ASSERT_TRUE(ResolveAll(module, &exports));
    UseOnce(exports, value);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_EQ(GetModuleHandleW(L"gpusampler.dll"), nullptr)
        << "still mapped after FreeLibrary";

    DWORD handles = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
    if (round == 0) handlesAfterFirstRound = handles;
    EXPECT_EQ(handles, handlesAfterFirstRound) << "handles left behind";
  }
}

}  // namespace
