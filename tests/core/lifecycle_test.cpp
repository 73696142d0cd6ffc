#include "driver_fixture.h"

namespace {

class LifecycleTest : public DriverFixture {};

TEST_F(LifecycleTest, CreateUseDispose) {
  InstallDevices(1);
  fake_nvml_push_sample(0, 1, 10, 40);
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(fake_nvml_init_references(), 1);
  uint32_t gpu[100], decoder[100], gpuCount = 99, decoderCount = 99;
  StartCapture();
  EXPECT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
            SAMPLER_SUCCESS);
  EXPECT_EQ(StopCapture(), "");
  EXPECT_EQ(gpuCount, 1u);
  EXPECT_EQ(gpu[0], 40u);
  EXPECT_EQ(decoderCount, 0u);
  DisposeSampler(sampler);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

}  // namespace
