// A fixture that puts the fake driver in a known state before each test, and
// helpers for scripting it.
#ifndef GPUSAMPLER_TESTS_DRIVER_FIXTURE_H
#define GPUSAMPLER_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "fake_driver.h"
#include "gpusampler.h"
#include "output_capture.h"

// The two sampling types, as NVML numbers them and the fakes take them.
constexpr int32_t kGpuSamples = 1;      // GPU utilization
constexpr int32_t kDecoderSamples = 4;  // video decoder utilization

// What the library passed to read number `index` (0 = first) of one stream;
// `happened` is false when there was no such read. The other fields start
// at values no read passes, so that a read the fake failed to report shows.
struct ReadSeen {
  bool happened;
  uint64_t cursor;
  uint32_t countIn;
};

inline ReadSeen ReadAt(int32_t device, int32_t type, uint64_t index) {
  ReadSeen read{false, UINT64_MAX, UINT32_MAX};
  read.happened =
      fake_nvml_read_at(device, type, index, &read.cursor, &read.countIn) != 0;
  return read;
}

// The latest read of one stream; `happened` is false when it had none.
inline ReadSeen LatestRead(int32_t device, int32_t type) {
  uint64_t reads = fake_nvml_reads(device, type);
  return ReadAt(device, type, reads == 0 ? 0 : reads - 1);
}

// Names each case of a parameterized test after its `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return info.param.name;
  }
};

// The bus id text the fake CUDA driver gives ordinal `ordinal` by default.
inline std::string DefaultBusId(int ordinal) {
  char text[32];
  snprintf(text, sizeof text, "0000:%02x:00.0", ordinal + 1);
  return text;
}

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriver(); }
  void TearDown() override {
    EXPECT_EQ(fake_nvml_poison_uses(), 0u)
        << "the library used the handle a failed lookup left behind";
  }

  // The fake driver as a fresh machine has it: no devices, nothing logged.
  static void ResetDriver() {
    fake_cuda_reset();
    fake_nvml_reset();
  }

  // `count` CUDA devices, each known to NVML under its default bus id;
  // returns nothing, device indexes in the fake match the ordinals.
  static void InstallDevices(int count) {
    fake_cuda_set_device_count(count);
    for (int ordinal = 0; ordinal < count; ++ordinal) {
      fake_nvml_add_device(DefaultBusId(ordinal).c_str());
    }
  }
};

#endif
