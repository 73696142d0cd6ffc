// What a host learns about its devices and the library: the count of CUDA
// ordinals, each one's bus id and NVML's UUID, memory in bytes, and the
// library's version. Texts are written whole or not at all.
#include <stdio.h>
#include <string.h>

#include <string>

#include "sampler_fixture.h"
#include "vendor/nvml_info_api.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
// Neither a NUL nor a character of the expected texts, so a byte that still holds it was not
// written.
constexpr char kMarker = '#';

// The room given, and what a call wrote into it; the marker where nothing.
struct Text {
  // Allocates one byte more than the library is told of. A room of 13 gives 14 bytes, and
  // bytes[13] is the guard; a room of 0 still leaves one byte to point at and to check.
  explicit Text(uint32_t room) : room(room), bytes(room + 1, kMarker) {}
  // Compares the guard byte as well as the room, so a single stray write anywhere in the buffer
  // shows.
  bool Untouched() const { return bytes == std::string(room + 1, kMarker); }
  // What the call wrote, when it wrote a terminated text within the room
  // and nothing past it.
  std::string Written() const {
    size_t end = bytes.find('\0');
    // The first NUL must lie at an index below the room. A NUL in the guard's place (end == room)
    // is an overrun, not an end. ADD_FAILURE does not stop the test, so the empty text returned
    // here also fails the caller's comparison with a real id.
    if (end == std::string::npos || end >= room) {
      ADD_FAILURE() << "no terminated text within the room of " << room;
      return "";
    }
    EXPECT_EQ(bytes[room], kMarker) << "written past the room";
    return bytes.substr(0, end);
  }
  uint32_t room;
  std::string bytes;
};

// The fixture installs three devices but leaves creation to each test, which scripts the fake
// drivers first and then calls Create(), so that the sampler meets the scripted answers from its
// start.
class IdentityTest : public SamplerFixture {
 protected:
  IdentityTest() : SamplerFixture(3) {}

  SamplerResult BusId(int32_t cudaNum, Text &text) {
    // Passes text.room, not the buffer's real size, which keeps the guard byte outside what the
    // library may use.
    return GetDeviceBusId(sampler, cudaNum, &text.bytes[0], text.room);
  }
  SamplerResult Uuid(int32_t cudaNum, Text &text) {
    return GetDeviceUuid(sampler, cudaNum, &text.bytes[0], text.room);
  }
};

TEST_F(IdentityTest, DeviceCountIsTheCudaDriversCount) {
  for (int devices : {0, 1, 3}) {
    // Each count needs a fresh driver and a fresh sampler, so both are rebuilt on every turn.
    ResetDriver();
    InstallDevices(devices);
    ASSERT_NE(Create(), nullptr);
    int32_t count = -1;
    EXPECT_EQ(GetDeviceCount(sampler, &count), SAMPLER_SUCCESS);
    EXPECT_EQ(count, devices);
    DisposeSampler(sampler);
    // Cleared so that nothing later meets the disposed sampler through the fixture's pointer.
    sampler = nullptr;
  }
}

TEST_F(IdentityTest, DeviceCountIsZeroWhenCudaDoesNotStart) {
  // A failed start of CUDA does not stop creation: the sampler exists, and its count call succeeds
  // with 0 devices.
  fake_cuda_set_init_result(100);
  ASSERT_NE(Create(), nullptr);
  int32_t count = -1;
  EXPECT_EQ(GetDeviceCount(sampler, &count), SAMPLER_SUCCESS);
  EXPECT_EQ(count, 0);
}

TEST_F(IdentityTest, BusIdsAreTheCudaDriversTextsAndNvmlIsNotAsked) {
  // The upper-case hex digits must come back as they are, since the comparison below is exact.
  // sizeof counts the NUL, so the scripted answer is terminated.
  fake_cuda_set_bus_id(2, "0000:AB:00.0", sizeof "0000:AB:00.0");
  ASSERT_NE(Create(), nullptr);
  const char *expected[] = {"0000:01:00.0", "0000:02:00.0", "0000:AB:00.0"};
  for (int32_t ordinal = 0; ordinal < 3; ++ordinal) {
    Text text(SAMPLER_BUS_ID_ROOM);
    EXPECT_EQ(BusId(ordinal, text), SAMPLER_SUCCESS);
    EXPECT_EQ(text.Written(), expected[ordinal]);
  }
  // The count is taken from the start of the test, so it covers creation as well as the three bus
  // id calls.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID), 0u);
}

// The room must hold the text and its NUL; one byte less writes nothing.
TEST_F(IdentityTest, TextsNeedRoomForTheirNul) {
  ASSERT_NE(Create(), nullptr);
  const size_t busLength = strlen("0000:01:00.0");
  // Only the length of this text matters: 40 characters, so a room of 41 succeeds and 40 fails.
  // The bus id has 12, so its limits are 13 and 12.
  const size_t uuidLength = strlen("GPU-00000000-0000-4000-8000-000000000000");
  struct {
    bool uuid;
    size_t room;
    SamplerResult result;
  } const rows[] = {{false, busLength + 1, SAMPLER_SUCCESS},
                    {false, busLength, SAMPLER_FAILURE},
                    {false, 0, SAMPLER_FAILURE},
                    {true, uuidLength + 1, SAMPLER_SUCCESS},
                    {true, uuidLength, SAMPLER_FAILURE},
                    {true, 1, SAMPLER_FAILURE},
                    {true, 0, SAMPLER_FAILURE}};
  for (const auto &row : rows) {
    Text text(static_cast<uint32_t>(row.room));
    OutputCapture capture;
    SamplerResult result = row.uuid ? Uuid(0, text) : BusId(0, text);
    EXPECT_EQ(capture.Stop(), "") << "a short room is the host's, no line";
    EXPECT_EQ(result, row.result)
        << (row.uuid ? "UUID" : "bus id") << ", room " << row.room;
    if (row.result == SAMPLER_SUCCESS) {
      EXPECT_EQ(text.Written().size(), row.uuid ? uuidLength : busLength);
    } else {
      // A refused text must not be cut short to fit: even the bytes within the room keep their
      // marker.
      EXPECT_TRUE(text.Untouched()) << "room " << row.room;
    }
  }
}

TEST_F(IdentityTest, UuidsAreNvmlsForTheDeviceOfEachOrdinal) {
  // CUDA's ordinal 0 is NVML's device 2, and the reverse.
  fake_cuda_set_bus_id(0, "0000:03:00.0", sizeof "0000:03:00.0");
  // With ordinals 0 and 2 swapped, a UUID fetched by index instead of by bus id would come out in
  // the wrong order. Ordinal 1 keeps its place.
  fake_cuda_set_bus_id(2, "0000:01:00.0", sizeof "0000:01:00.0");
  ASSERT_NE(Create(), nullptr);
  const char *expected[] = {"GPU-00000000-0000-4000-8000-000000000002",
                            "GPU-00000000-0000-4000-8000-000000000001",
                            "GPU-00000000-0000-4000-8000-000000000000"};
  for (int32_t ordinal = 0; ordinal < 3; ++ordinal) {
    Text text(SAMPLER_UUID_ROOM);
    EXPECT_EQ(Uuid(ordinal, text), SAMPLER_SUCCESS);
    EXPECT_EQ(text.Written(), expected[ordinal]);
  }
}

// Resolution and NVML's refusals, as the metric calls meet them.
struct UuidTroubleCase {
  const char *name;
  int32_t cudaNum;
  nvmlReturn_t lookup;
  // When 1, the lookup reports success but hands back a null handle.
  int nullHandle;
  nvmlReturn_t uuidAnswer;
  bool unterminated;  // NVML fills all 96 bytes, no NUL
  SamplerResult result;
  const char *line;
};

// GoogleTest finds this overload by argument type and prints the case's name in a failure instead
// of the struct's raw bytes.
void PrintTo(const UuidTroubleCase &c, std::ostream *os) { *os << c.name; }

// The rows follow the stages of a call: the ordinal, the lookup by bus id, then the UUID query.
// Rows that fail before the query script a successful UUID answer, so the code they expect must
// come from the earlier stage. Ordinal 3 is the first past the three devices.
const UuidTroubleCase kUuidTroubles[] = {
    {"NoSuchOrdinal", 3, NVML_SUCCESS, 0, NVML_SUCCESS, false,
     SAMPLER_UNKNOWN_CUDA_DEVICE, ""},
    {"NvmlUninitialized", 0, NVML_ERROR_UNINITIALIZED, 0, NVML_SUCCESS, false,
     SAMPLER_NVML_UNINITIALIZED, ""},
    {"BusIdNotFound", 0, NVML_ERROR_NOT_FOUND, 0, NVML_SUCCESS, false,
     SAMPLER_NVML_DEVICE_NOT_FOUND, ""},
    {"NullHandle", 0, NVML_SUCCESS, 1, NVML_SUCCESS, false, SAMPLER_FAILURE,
     "Failed to get device from map with CUDA num: 0\n"},
    {"GpuLost", 0, NVML_SUCCESS, 0, NVML_ERROR_GPU_IS_LOST, false,
     SAMPLER_FAILURE,
     "Failed to get UUID with NVML for device with CUDA num: 0\n"},
    {"NotSupported", 0, NVML_SUCCESS, 0, NVML_ERROR_NOT_SUPPORTED, false,
     SAMPLER_FAILURE,
     "Failed to get UUID with NVML for device with CUDA num: 0\n"},
    {"UnterminatedAnswer", 0, NVML_SUCCESS, 0, NVML_SUCCESS, true,
     SAMPLER_FAILURE,
     "Failed to get UUID with NVML for device with CUDA num: 0\n"},
};

class UuidTroubleTest : public IdentityTest,
                        public ::testing::WithParamInterface<UuidTroubleCase> {
};

TEST_P(UuidTroubleTest, WritesNothingAndAnswersTheCode) {
  const UuidTroubleCase &c = GetParam();
  fake_nvml_set_lookup(DefaultBusId(0).c_str(), c.lookup, c.nullHandle);
  // The size passed below leaves out the string's own NUL, so the answer fills NVML's buffer with
  // no terminator in it.
  std::string unterminated(NVML_DEVICE_UUID_V2_BUFFER_SIZE, 'f');
  if (c.unterminated) {
    fake_nvml_set_uuid(0, NVML_SUCCESS, unterminated.data(),
                       unterminated.size());
  } else {
    // A short terminated text that would show up in the untouched check if it reached the host
    // despite the failure.
    fake_nvml_set_uuid(0, c.uuidAnswer, "GPU-x", sizeof "GPU-x");
  }
  ASSERT_NE(Create(), nullptr);
  Text text(SAMPLER_UUID_ROOM);
  OutputCapture capture;
  EXPECT_EQ(Uuid(c.cudaNum, text), c.result);
  EXPECT_EQ(capture.Stop(), c.line);
  EXPECT_TRUE(text.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Uuid, UuidTroubleTest,
                         ::testing::ValuesIn(kUuidTroubles), CaseName());

TEST_F(IdentityTest, OrdinalsWithoutABusIdAreUnknown) {
  // Ordinal 1 exists but its bus id query fails. It must answer as the ordinals outside the range
  // do: -1 below it, 3 just past its end, and INT32_MAX.
  fake_cuda_set_bus_id_result(1, 1);
  ASSERT_NE(Create(), nullptr);
  for (int32_t ordinal : {-1, 1, 3, INT32_MAX}) {
    Text bus(SAMPLER_BUS_ID_ROOM), uuid(SAMPLER_UUID_ROOM);
    EXPECT_EQ(BusId(ordinal, bus), SAMPLER_UNKNOWN_CUDA_DEVICE) << ordinal;
    EXPECT_EQ(Uuid(ordinal, uuid), SAMPLER_UNKNOWN_CUDA_DEVICE) << ordinal;
    EXPECT_TRUE(bus.Untouched());
    EXPECT_TRUE(uuid.Untouched());
  }
}

TEST_F(IdentityTest, MemoryBytesAreNvmlsFigures) {
  // The figures are total, free and used. 24 GiB does not fit in 32 bits and 12345 is no multiple
  // of 1024, so a narrowed or rounded value would not match.
  fake_nvml_set_memory(1, NVML_SUCCESS, 24 * kGiB, 24 * kGiB - 12345, 12345);
  ASSERT_NE(Create(), nullptr);
  uint64_t used = 0, total = 0;
  EXPECT_EQ(GetMemoryBytes(sampler, 1, &used, &total), SAMPLER_SUCCESS);
  EXPECT_EQ(used, 12345u);
  EXPECT_EQ(total, 24 * kGiB);
  // The fake's default: what the driver reserves, of 8 GiB.
  EXPECT_EQ(GetMemoryBytes(sampler, 0, &used, &total), SAMPLER_SUCCESS);
  EXPECT_EQ(used, 256ull << 20);
  EXPECT_EQ(total, 8 * kGiB);
}

TEST_F(IdentityTest, MemoryBytesFailWithThePercentsLine) {
  fake_nvml_set_memory(0, NVML_ERROR_NOT_SUPPORTED, 0, 0, 0);
  // NVML reports success here, but a total of 0 still counts as a failure, with the same line as a
  // refusal.
  fake_nvml_set_memory(1, NVML_SUCCESS, 0, 0, 0);  // no total
  ASSERT_NE(Create(), nullptr);
  for (int32_t ordinal : {0, 1}) {
    // Both start at 7 so that a failed call that wrote anything, even a 0, is noticed.
    uint64_t used = 7, total = 7;
    OutputCapture capture;
    EXPECT_EQ(GetMemoryBytes(sampler, ordinal, &used, &total), SAMPLER_FAILURE);
    EXPECT_EQ(capture.Stop(),
              "Failed to get memory info with NVML for device with CUDA num: " +
                  std::to_string(ordinal) + "\n");
    EXPECT_EQ(used, 7u);
    EXPECT_EQ(total, 7u);
  }
  uint64_t used = 7, total = 7;
  // An unknown ordinal keeps its own code and is not folded into the general failure.
  EXPECT_EQ(GetMemoryBytes(sampler, 3, &used, &total),
            SAMPLER_UNKNOWN_CUDA_DEVICE);
  EXPECT_EQ(used, 7u);
}

// Every new call refuses a null sampler and null outputs before any work.
TEST_F(IdentityTest, NullSamplerAndOutputsAreRefused) {
  ASSERT_NE(Create(), nullptr);
  int32_t count = 5;
  char text[SAMPLER_UUID_ROOM] = "untouched";
  uint64_t used = 7, total = 7;
  // Taken after creation, so a difference at the end can only come from the refused calls.
  uint64_t lookups = fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID);
  OutputCapture capture;
  EXPECT_EQ(GetDeviceCount(nullptr, &count), SAMPLER_FAILURE);
  EXPECT_EQ(GetDeviceCount(sampler, nullptr), SAMPLER_FAILURE);
  EXPECT_EQ(GetDeviceBusId(nullptr, 0, text, sizeof text), SAMPLER_FAILURE);
  EXPECT_EQ(GetDeviceBusId(sampler, 0, nullptr, sizeof text), SAMPLER_FAILURE);
  EXPECT_EQ(GetDeviceUuid(nullptr, 0, text, sizeof text), SAMPLER_FAILURE);
  EXPECT_EQ(GetDeviceUuid(sampler, 0, nullptr, sizeof text), SAMPLER_FAILURE);
  EXPECT_EQ(GetMemoryBytes(nullptr, 0, &used, &total), SAMPLER_FAILURE);
  EXPECT_EQ(GetMemoryBytes(sampler, 0, nullptr, &total), SAMPLER_FAILURE);
  EXPECT_EQ(GetMemoryBytes(sampler, 0, &used, nullptr), SAMPLER_FAILURE);
  // A null handler is a valid argument on a live sampler; here it is the null sampler that is
  // refused.
  EXPECT_EQ(SetDiagnosticHandler(nullptr, nullptr, nullptr), SAMPLER_FAILURE);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(count, 5);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(used, 7u);
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID), lookups);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_UUID), 0u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO), 0u);
}

// The build's "major.minor.patch", read here on its own.
TEST(LibraryVersion, IsTheProjectsVersion) {
  unsigned major = 0, minor = 0, patch = 0;
  // All three numbers must be read, or the comparison below would rest on the zeros they start
  // with.
  ASSERT_EQ(sscanf(GPUSAMPLER_TEST_VERSION, "%u.%u.%u", &major, &minor, &patch),
            3);
  // For example, 1.2.3 gives 10000 + 200 + 3 = 10203. Numbers compare in version order only while
  // minor and patch stay below 100.
  EXPECT_EQ(GetLibraryVersion(), major * 10000 + minor * 100 + patch);
  EXPECT_GE(GetLibraryVersion(), 10100u) << "the version that added the call";
}

}  // namespace
