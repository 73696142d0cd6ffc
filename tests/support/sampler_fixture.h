// The fixture of the library's tests: the fake driver under one reading of
// NVML's documentation, with a number of devices, and a sampler on it that
// the fixture disposes of. Tests that take the reading as their parameter
// run under each.
#ifndef GPUSAMPLER_TESTS_SAMPLER_FIXTURE_H
#define GPUSAMPLER_TESTS_SAMPLER_FIXTURE_H

#include <ostream>
#include <string>
#include <tuple>

#include "driver_fixture.h"

// The reading as test names carry it.
inline const char *ReadingName(FakeNvmlReading reading) {
  switch (reading) {
    case FAKE_NVML_READING_RING:
      return "Ring";
    case FAKE_NVML_READING_AVAILABLE:
      return "Available";
    case FAKE_NVML_READING_UNORDERED:
      return "Unordered";
    case FAKE_NVML_READING_AVAILABLE_UNORDERED:
      return "AvailableUnordered";
  }
  return "Unknown";
}

// For gtest's messages: "where GetParam() = Available".
inline void PrintTo(FakeNvmlReading reading, std::ostream *os) {
  *os << ReadingName(reading);
}

inline auto EveryReading() {
  return ::testing::Values(FAKE_NVML_READING_RING, FAKE_NVML_READING_AVAILABLE,
                           FAKE_NVML_READING_UNORDERED,
                           FAKE_NVML_READING_AVAILABLE_UNORDERED);
}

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

  // The fake driver as SetUp leaves it: fresh, under the test's reading,
  // with the fixture's devices.
  void ArrangeDriver() {
    ResetDriver();
    fake_nvml_set_reading(Reading());
    InstallDevices(devices_);
  }

  // Today's reading, unless the test takes one as its parameter.
  virtual FakeNvmlReading Reading() const { return FAKE_NVML_READING_RING; }

  // The readings whose sizing call counts what waits, and finds nothing on
  // an idle stream; the others give the ring's capacity.
  bool SizingCountsWhatWaits() const {
    return Reading() == FAKE_NVML_READING_AVAILABLE ||
           Reading() == FAKE_NVML_READING_AVAILABLE_UNORDERED;
  }
  // An expectation that differs by reading: its figure where the sizing
  // call counts what waits, and where it gives the capacity.
  template <typename T>
  T IfSizingCountsWhatWaits(T counting, T otherwise) const {
    return SizingCountsWhatWaits() ? counting : otherwise;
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

// A fixture whose tests run under each reading, the reading their parameter:
// INSTANTIATE_TEST_SUITE_P(Prefix, Suite, EveryReading(), ReadingParamName())
template <typename Fixture>
class UnderEachReading : public Fixture,
                         public ::testing::WithParamInterface<FakeNvmlReading> {
 protected:
  FakeNvmlReading Reading() const override { return GetParam(); }
};

struct ReadingParamName {
  std::string operator()(
      const ::testing::TestParamInfo<FakeNvmlReading> &info) const {
    return ReadingName(info.param);
  }
};

// A fixture that runs each row of a table under each reading:
// INSTANTIATE_TEST_SUITE_P(Prefix, Suite,
//     ::testing::Combine(::testing::ValuesIn(rows), EveryReading()),
//     RowAndReadingName<Row>())
template <typename Fixture, typename Row>
class RowsUnderEachReading
    : public Fixture,
      public ::testing::WithParamInterface<std::tuple<Row, FakeNvmlReading>> {
 protected:
  const Row &row() const { return std::get<0>(this->GetParam()); }
  FakeNvmlReading Reading() const override {
    return std::get<1>(this->GetParam());
  }
};

// The row's name (by `RowNamer`, the row's `name` field by default), then
// the reading: "ReadGpu_6_Available".
template <typename Row, typename RowNamer = CaseName>
struct RowAndReadingName {
  std::string operator()(
      const ::testing::TestParamInfo<std::tuple<Row, FakeNvmlReading>> &info)
      const {
    const ::testing::TestParamInfo<Row> row(std::get<0>(info.param),
                                            info.index);
    return RowNamer()(row) + "_" + ReadingName(std::get<1>(info.param));
  }
};

#endif
