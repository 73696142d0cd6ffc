// The readings of NVML's documentation that the fake driver can play, as a
// table for parameterized tests: each test runs once per reading, named
// after it.
#ifndef GPUSAMPLER_TESTS_DRIVER_READINGS_H
#define GPUSAMPLER_TESTS_DRIVER_READINGS_H

#include <gtest/gtest.h>

#include <string>

#include "fake_driver.h"

struct DriverReadingCase {
  const char *name;
  FakeNvmlReading reading;
};

inline void PrintTo(const DriverReadingCase &c, std::ostream *os) {
  *os << c.name;
}

const DriverReadingCase kDriverReadings[] = {
    {"Ring", FAKE_NVML_READING_RING},
    {"Available", FAKE_NVML_READING_AVAILABLE},
    {"Unordered", FAKE_NVML_READING_UNORDERED},
    {"AvailableUnordered", FAKE_NVML_READING_AVAILABLE_UNORDERED},
};

// Names each case of a test over the readings after its reading.
struct DriverReadingName {
  std::string operator()(
      const ::testing::TestParamInfo<DriverReadingCase> &info) const {
    return info.param.name;
  }
};

#endif
