// Creating and disposing of samplers: what discovery records, what NVML's
// reference count sees, and that none of it writes a line; and the null
// outputs that every call refuses before any work.
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "sampler_fixture.h"

// The host's own use of NVML, beside the library's.
extern "C" int32_t nvmlInit_v2(void);
extern "C" int32_t nvmlShutdown(void);

namespace {

// Runs every metric call for `cudaNum`; expects `code` from each and, for
// any other code than success, no change to any output.
void ExpectMetricCalls(Sampler *sampler, int32_t cudaNum, SamplerResult code) {
  // GetMetrics is told no array length, so four slots are enough only while no more than four
  // samples wait on a stream; the bounded call passes 4 as its room.
  uint32_t gpu[4] = {7, 7, 7, 7}, decoder[4] = {7, 7, 7, 7};
  uint32_t gpuCount = 77, decoderCount = 77;
  float percent = -1.0f;
  EXPECT_EQ(
      GetMetrics(sampler, cudaNum, gpu, &gpuCount, decoder, &decoderCount),
      code);
  EXPECT_EQ(GetMetricsBounded(sampler, cudaNum, gpu, 4, &gpuCount, decoder, 4,
                              &decoderCount),
            code);
  EXPECT_EQ(GetUsedMemoryPercent(sampler, cudaNum, &percent), code);
  // A successful call may change every output, so the sentinel checks below hold only for
  // refusals.
  if (code == SAMPLER_SUCCESS) return;
  EXPECT_EQ(gpuCount, 77u);
  EXPECT_EQ(decoderCount, 77u);
  EXPECT_EQ(gpu[0], 7u);
  EXPECT_EQ(decoder[0], 7u);
  EXPECT_EQ(percent, -1.0f);
}

class LifecycleTest : public DriverFixture {};

TEST_F(LifecycleTest, CreateUseDispose) {
  InstallDevices(1);
  // Pushed before the sampler exists: the first call must still deliver it.
  fake_nvml_push_sample(0, kGpuSamples, 10, 40);
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(fake_nvml_init_references(), 1);
  // The counts start at 99, so the decoder's 0 below proves that an idle stream's count is
  // written, not left alone.
  uint32_t gpu[100], decoder[100], gpuCount = 99, decoderCount = 99;
  OutputCapture capture;
  EXPECT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
            SAMPLER_SUCCESS);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(gpuCount, 1u);
  EXPECT_EQ(gpu[0], 40u);
  EXPECT_EQ(decoderCount, 0u);
  DisposeSampler(sampler);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

TEST_F(LifecycleTest, NullHandleIsRefusedQuietlyWithOutputsUntouched) {
  InstallDevices(1);
  OutputCapture capture;
  DisposeSampler(nullptr);
  ExpectMetricCalls(nullptr, 0, SAMPLER_FAILURE);
  EXPECT_EQ(capture.Stop(), "");
  // The refusal must come before NVML is reached at all, so every kind of call is checked. The
  // cast needs the kinds to be numbered from 0 up to FAKE_NVML_CALL_KINDS.
  for (int call = 0; call < FAKE_NVML_CALL_KINDS; ++call) {
    EXPECT_EQ(fake_nvml_calls(static_cast<FakeNvmlCall>(call)), 0u) << call;
  }
}

// Construction that stops before any device is recorded.
struct NoDeviceCase {
  const char *name;
  // What cuInit returns; 0 lets discovery go on to the count.
  int32_t initResult;
  int32_t countResult;
  // Handed out by cuDeviceGetCount beside countResult; zero and negative values both mean no
  // devices.
  int32_t count;
  uint64_t countCalls;  // cuDeviceGetCount is not reached when cuInit fails
};
void PrintTo(const NoDeviceCase &c, std::ostream *os) { *os << c.name; }

class NoDeviceTest : public DriverFixture,
                     public ::testing::WithParamInterface<NoDeviceCase> {};

TEST_P(NoDeviceTest, ValidSamplerThatKnowsNoOrdinalAndLeavesNvmlAlone) {
  const NoDeviceCase &c = GetParam();
  // Two devices are installed first, so ordinals 0 and 1 are unknown only because of the result or
  // count set below.
  InstallDevices(2);
  fake_cuda_set_init_result(c.initResult);
  fake_cuda_set_count_result(c.countResult);
  // Set after InstallDevices so that this count is the one in force. CountFails keeps it at 2
  // beside an error: a sampler that ignored the error would find two devices and fail the test.
  fake_cuda_set_device_count(c.count);

  OutputCapture capture;
  Sampler *sampler = CreateSampler();
  // Finding no device does not make creation fail; the host learns of it from the code of each
  // metric call.
  ASSERT_NE(sampler, nullptr);
  for (int32_t cudaNum : {0, 1}) {
    ExpectMetricCalls(sampler, cudaNum, SAMPLER_UNKNOWN_CUDA_DEVICE);
  }
  DisposeSampler(sampler);
  EXPECT_EQ(capture.Stop(), "");

  EXPECT_EQ(fake_cuda_calls(FAKE_CU_DEVICE_GET_COUNT), c.countCalls);
  EXPECT_EQ(fake_cuda_calls(FAKE_CU_DEVICE_GET), 0u);
  // With no ordinal recorded NVML is not even initialised, so disposing has no reference to give
  // back.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_INIT), 0u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 0u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID), 0u);
}

// CuInitFails stops at the first step, so the count is asked 0 times. The other three ask once,
// then stop on the error, on 0 or on -1.
INSTANTIATE_TEST_SUITE_P(
    Discovery, NoDeviceTest,
    ::testing::Values(NoDeviceCase{"CuInitFails", 100, 0, 2, 0},
                      NoDeviceCase{"CountFails", 0, 3, 2, 1},
                      NoDeviceCase{"CountZero", 0, 0, 0, 1},
                      NoDeviceCase{"CountNegative", 0, 0, -1, 1}),
    CaseName());

TEST_F(LifecycleTest, ShutdownOnceWhenOurInitSucceeded) {
  InstallDevices(1);
  OutputCapture capture;
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  // Creation itself takes the NVML reference, before any metric is asked for, so even an unused
  // sampler owes the shutdown checked below.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_INIT), 1u);
  EXPECT_EQ(fake_nvml_init_references(), 1);
  DisposeSampler(sampler);  // never asked for a metric
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 1u);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

TEST_F(LifecycleTest, NoShutdownWhenOurInitFailed) {
  InstallDevices(1);
  fake_nvml_set_init_result(999);
  OutputCapture capture;
  Sampler *sampler = CreateSampler();
  // A failed NVML init still gives a sampler, which must be disposed of like any other.
  ASSERT_NE(sampler, nullptr);
  DisposeSampler(sampler);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_INIT), 1u);
  // NVML counts references across the whole process. A failed init took none, so a shutdown here
  // could give back one that another user holds.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 0u);
}

TEST_F(LifecycleTest, TwoSamplersEachInitOnceAndShutdownOnce) {
  InstallDevices(2);
  Sampler *first = CreateSampler();
  Sampler *second = CreateSampler();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_INIT), 2u);
  // Each sampler holds a reference of its own, which is why disposing of the first cannot close
  // NVML under the second.
  EXPECT_EQ(fake_nvml_init_references(), 2);

  DisposeSampler(first);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 1u);
  EXPECT_EQ(fake_nvml_init_references(), 1);
  // The survivor still works on NVML's remaining reference.
  float percent = -1.0f;
  EXPECT_EQ(GetUsedMemoryPercent(second, 1, &percent), SAMPLER_SUCCESS);

  DisposeSampler(second);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 2u);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

TEST_F(LifecycleTest, HostsOwnNvmlReferenceSurvivesEverySortOfSampler) {
  InstallDevices(1);
  ASSERT_EQ(nvmlInit_v2(), 0);
  ASSERT_EQ(fake_nvml_init_references(), 1);

  // A working sampler, one on a machine without devices, one whose init
  // failed: none may take the host's reference away.
  DisposeSampler(CreateSampler());
  EXPECT_EQ(fake_nvml_init_references(), 1);

  // With no devices the sampler makes no init call, so its disposal must not make a shutdown call
  // either.
  fake_cuda_set_device_count(0);
  DisposeSampler(CreateSampler());
  EXPECT_EQ(fake_nvml_init_references(), 1);

  fake_cuda_set_device_count(1);
  // Set only now because the host's own nvmlInit_v2 above goes through the same fake and had to
  // succeed.
  fake_nvml_set_init_result(999);
  DisposeSampler(CreateSampler());
  EXPECT_EQ(fake_nvml_init_references(), 1);

  // Both counts are read before the host's nvmlShutdown, which would raise the second to 2. The
  // sampler without devices adds to neither.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_INIT), 3u);      // host's, two ours
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 1u);  // the working one
  EXPECT_EQ(nvmlShutdown(), 0);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

// One ordinal of three whose bus id the CUDA driver does not give.
struct GapCase {
  const char *name;
  // The CUDA ordinal, 0 to 2, that discovery cannot record.
  int32_t missing;
  bool failDeviceGet;  // else cuDeviceGetPCIBusId fails
};
void PrintTo(const GapCase &c, std::ostream *os) { *os << c.name; }

class DiscoveryGapTest : public DriverFixture,
                         public ::testing::WithParamInterface<GapCase> {};

// A failing ordinal neither ends discovery nor closes up the numbering: with 1 missing, ordinal 2
// is still asked for as 2 and still maps to DefaultBusId(2).
TEST_P(DiscoveryGapTest, MissingOrdinalIsUnknownOthersKeepTheirOwn) {
  const GapCase &c = GetParam();
  InstallDevices(3);
  if (c.failDeviceGet) {
    fake_cuda_set_device_get_result(c.missing, 101);
  } else {
    fake_cuda_set_bus_id_result(c.missing, 999);
  }

  OutputCapture capture;
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  for (int32_t cudaNum = 0; cudaNum < 3; ++cudaNum) {
    float percent = -1.0f;
    SamplerResult expected =
        cudaNum == c.missing ? SAMPLER_UNKNOWN_CUDA_DEVICE : SAMPLER_SUCCESS;
    // Memory is the metric used as a probe because it needs a device handle but no sample streams.
    EXPECT_EQ(GetUsedMemoryPercent(sampler, cudaNum, &percent), expected)
        << cudaNum;
    // Each recorded ordinal is looked up under its own bus id.
    uint64_t lookups = cudaNum == c.missing ? 0u : 1u;
    // This catches shifted numbering. With ordinal 1 missing, a sampler that took ordinal 2 for
    // DefaultBusId(1) would leave DefaultBusId(2) at 0 lookups where 1 is expected.
    EXPECT_EQ(fake_nvml_lookups_of(DefaultBusId(cudaNum).c_str()), lookups)
        << cudaNum;
  }
  DisposeSampler(sampler);
  EXPECT_EQ(capture.Stop(), "");
  // Three ordinals less the missing one: an unknown ordinal is answered without asking NVML for a
  // handle.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID), 2u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_SHUTDOWN), 1u);
}

// Each of the two failing calls is tried at the first, middle and last ordinal, so a gap is seen
// with recorded neighbours after it, on both sides and before it.
INSTANTIATE_TEST_SUITE_P(
    Discovery, DiscoveryGapTest,
    ::testing::Values(GapCase{"FirstDeviceGetFails", 0, true},
                      GapCase{"MiddleDeviceGetFails", 1, true},
                      GapCase{"LastDeviceGetFails", 2, true},
                      GapCase{"FirstBusIdFails", 0, false},
                      GapCase{"MiddleBusIdFails", 1, false},
                      GapCase{"LastBusIdFails", 2, false}),
    CaseName());

TEST_F(LifecycleTest, BusIdIsAskedWithRoomForNinetySixBytes) {
  InstallDevices(2);
  DisposeSampler(CreateSampler());
  // One request for each of the two devices; the length checked next is that of the last one.
  EXPECT_EQ(fake_cuda_calls(FAKE_CU_DEVICE_GET_PCI_BUS_ID), 2u);
  EXPECT_EQ(fake_cuda_last_bus_id_length(), 96);
}

TEST_F(LifecycleTest, UnterminatedBusIdIsReadWithinItsNinetySixBytes) {
  char text[96];
  // Sixteen characters repeated six times fill all 96 bytes and leave no terminator, so only the
  // buffer's length can end the text.
  for (size_t i = 0; i < sizeof text; ++i) text[i] = "0123456789abcdef"[i % 16];
  // The length is given because text has no terminator to stop at; the string then supplies one
  // for the c_str() call below.
  const std::string whole(text, sizeof text);
  fake_cuda_set_device_count(1);
  fake_cuda_set_bus_id(0, text, sizeof text);
  fake_nvml_add_device(whole.c_str());

  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  float percent = -1.0f;
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent), SAMPLER_SUCCESS);
  // Larger than 96 bytes, so a lookup that ran on past the buffer would show as a longer string
  // instead of being cut to the right length.
  char asked[256];
  fake_nvml_last_lookup(asked, sizeof asked);
  EXPECT_EQ(std::string(asked), whole);
  EXPECT_EQ(strlen(asked), 96u);
  DisposeSampler(sampler);
}

TEST_F(LifecycleTest, BusIdEndsAtItsTerminator) {
  // The id is 12 characters with its terminator at index 12. The letter after \0 matters: an octal
  // digit there would become part of the escape.
  const char text[] = "0000:65:00.0\0stale bytes after the end";
  fake_cuda_set_device_count(1);
  // sizeof covers the whole literal, so the bytes after the first terminator reach the sampler too
  // and must be ignored.
  fake_cuda_set_bus_id(0, text, sizeof text);
  fake_nvml_add_device("0000:65:00.0");

  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  float percent = -1.0f;
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent), SAMPLER_SUCCESS);
  EXPECT_EQ(fake_nvml_lookups_of("0000:65:00.0"), 1u);
  DisposeSampler(sampler);
}

// Differs from the samples 7 and 8 and from a count of 0 or 1, so any write to an output shows.
constexpr uint32_t kUntouched = 0xdeadbeefu;

// Outputs a host may pass as null.
enum class Api { Metrics, Bounded, Memory };

struct NullCase {
  const char *name;
  Api api;
  // Each flag replaces one output pointer with null. The table below fills these by position, so
  // their order must match its rows.
  bool nullGpu, nullGpuCount, nullDecoder, nullDecoderCount, nullPercent;
  uint32_t room;  // both arrays, for GetMetricsBounded
  SamplerResult expected;
};

void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

// A null array is refused only when it has room, even room for one value, and accepted with room
// 0. A null count is refused whatever the room. Rows for the other two calls carry a room of 0
// that is not used.
const NullCase kNullCases[] = {
    {"MetricsGpuArray", Api::Metrics, true, false, false, false, false, 0,
     SAMPLER_FAILURE},
    {"MetricsGpuCount", Api::Metrics, false, true, false, false, false, 0,
     SAMPLER_FAILURE},
    {"MetricsDecoderArray", Api::Metrics, false, false, true, false, false, 0,
     SAMPLER_FAILURE},
    {"MetricsDecoderCount", Api::Metrics, false, false, false, true, false, 0,
     SAMPLER_FAILURE},
    {"BoundedGpuArrayWithRoom", Api::Bounded, true, false, false, false, false,
     5, SAMPLER_FAILURE},
    {"BoundedDecoderArrayWithRoom", Api::Bounded, false, false, true, false,
     false, 1, SAMPLER_FAILURE},
    {"BoundedGpuCount", Api::Bounded, false, true, false, false, false, 5,
     SAMPLER_FAILURE},
    {"BoundedDecoderCount", Api::Bounded, false, false, false, true, false, 5,
     SAMPLER_FAILURE},
    {"BoundedCountsWithoutRoom", Api::Bounded, false, true, false, true, false,
     0, SAMPLER_FAILURE},
    {"BoundedArraysWithoutRoom", Api::Bounded, true, false, true, false, false,
     0, SAMPLER_SUCCESS},
    {"MemoryPercent", Api::Memory, false, false, false, false, true, 0,
     SAMPLER_FAILURE},
};

class NullOutputTest : public SamplerFixture,
                       public ::testing::WithParamInterface<NullCase> {
 protected:
  NullOutputTest() : SamplerFixture(1, Creation::AtSetUp) {}

  // The NVML calls that a metric call could make.
  static uint64_t VendorCalls() {
    return fake_nvml_calls(FAKE_NVML_GET_SAMPLES) +
           fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO) +
           fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID);
  }
};

// A refused call writes nothing, makes no vendor call and so consumes no
// sample; the next call with every pointer valid gets them all. An array
// without room is never written to, so it may be null.
TEST_P(NullOutputTest, IsRefusedBeforeAnyWork) {
  const NullCase &c = GetParam();
  // One sample waits on each stream, with different values, so the last checks notice a lost
  // sample as well as swapped streams.
  fake_nvml_push_sample(0, kGpuSamples, 1000, 7);
  fake_nvml_push_sample(0, kDecoderSamples, 1000, 8);
  uint32_t gpu[8], decoder[8];
  for (uint32_t &value : gpu) value = kUntouched;
  for (uint32_t &value : decoder) value = kUntouched;
  uint32_t gpuCount = kUntouched, decoderCount = kUntouched;
  float percent = -1.0f;
  // The total is compared before and after the call, not with zero, so calls made earlier do not
  // matter.
  const uint64_t vendorCalls = VendorCalls();

  OutputCapture capture;
  SamplerResult result = SAMPLER_FAILURE;
  uint32_t *gpuArray = c.nullGpu ? nullptr : gpu;
  uint32_t *gpuCountOut = c.nullGpuCount ? nullptr : &gpuCount;
  uint32_t *decoderArray = c.nullDecoder ? nullptr : decoder;
  uint32_t *decoderCountOut = c.nullDecoderCount ? nullptr : &decoderCount;
  switch (c.api) {
    case Api::Metrics:
      result = GetMetrics(sampler, 0, gpuArray, gpuCountOut, decoderArray,
                          decoderCountOut);
      break;
    case Api::Bounded:
      result = GetMetricsBounded(sampler, 0, gpuArray, c.room, gpuCountOut,
                                 decoderArray, c.room, decoderCountOut);
      break;
    case Api::Memory:
      result =
          GetUsedMemoryPercent(sampler, 0, c.nullPercent ? nullptr : &percent);
      break;
  }
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(result, c.expected);
  // This holds for the accepted case too: with room 0 nothing may be written, although a sample
  // waits on each stream.
  for (uint32_t value : gpu) EXPECT_EQ(value, kUntouched);
  for (uint32_t value : decoder) EXPECT_EQ(value, kUntouched);
  // Success here means two counts of 0, not an error, while samples wait. Vendor calls are left
  // unchecked because an accepted call is free to ask NVML.
  if (c.expected == SAMPLER_SUCCESS) {
    EXPECT_EQ(gpuCount, 0u);
    EXPECT_EQ(decoderCount, 0u);
  } else {
    EXPECT_EQ(gpuCount, kUntouched);
    EXPECT_EQ(decoderCount, kUntouched);
    EXPECT_EQ(percent, -1.0f);
    EXPECT_EQ(VendorCalls(), vendorCalls);
  }

  ASSERT_EQ(GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount),
            SAMPLER_SUCCESS);
  EXPECT_EQ(std::vector<uint32_t>(gpu, gpu + gpuCount),
            std::vector<uint32_t>{7});
  EXPECT_EQ(std::vector<uint32_t>(decoder, decoder + decoderCount),
            std::vector<uint32_t>{8});
}

INSTANTIATE_TEST_SUITE_P(Outputs, NullOutputTest,
                         ::testing::ValuesIn(kNullCases), CaseName());

}  // namespace
