// The fixture of the library's tests: the fake driver with a number of
// devices, and a sampler on it that the fixture disposes of.
#ifndef GPUSAMPLER_TESTS_SAMPLER_FIXTURE_H
#define GPUSAMPLER_TESTS_SAMPLER_FIXTURE_H

#include "driver_fixture.h"

class SamplerFixture : public DriverFixture {
 protected:
  // Made by SetUp, or by the test once it has arranged the driver.
  enum class Creation { InTheTest, AtSetUp };

  explicit SamplerFixture(int devices, Creation creation = Creation::InTheTest)
      : devices_(devices), creation_(creation) {}

  void SetUp() override {
    ArrangeDriver();
    if (creation_ == Creation::AtSetUp) {
      ASSERT_NE(Create(), nullptr);
    }
  }
  void TearDown() override {
    if (sampler != nullptr) DisposeSampler(sampler);
    sampler = nullptr;
    DriverFixture::TearDown();
  }

  // The fake driver as SetUp leaves it: fresh, with the fixture's devices.
  void ArrangeDriver() {
    ResetDriver();
    InstallDevices(devices_);
  }

  Sampler *Create() {
    sampler = CreateSampler();
    return sampler;
  }

  Sampler *sampler = nullptr;

 private:
  int devices_;
  Creation creation_;
};

#endif
