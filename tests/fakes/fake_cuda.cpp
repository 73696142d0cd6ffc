// Fake CUDA driver module (libcuda.so.1 / nvcuda.dll) for the tests.
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>

#include "fake_driver.h"
#include "vendor/cuda_api.h"

namespace {

// Answers the four CUDA driver calls from one process-wide state, which the fake_cuda_ functions
// script and read back under the same mutex. A cu call is counted before its arguments are looked
// at, so refused calls show up in the counters too. Until a cuInit has succeeded since the last
// reset, the other three answer 3. A device value is 1000 plus its ordinal: cuDeviceGet hands out
// 1002 for ordinal 2, and cuDeviceGetPCIBusId subtracts 1000 to find the scripted answers again.
struct CudaDevice {
  CUresult getResult = 0;
  CUresult busIdResult = 0;
  bool hasText = false;
  // Raw bytes rather than a C string: a test may fill the whole array and leave no NUL.
  char text[CUDA_PCI_BUS_ID_LENGTH] = {};
};

struct CudaState {
  std::mutex mutex;
  CUresult initResult = 0;
  bool initialized = false;  // a cuInit succeeded
  CUresult countResult = 0;
  int count = 0;
  std::map<int, CudaDevice> devices;
  uint64_t calls[FAKE_CU_CALL_KINDS] = {};
  int32_t lastBusIdLength = -1;
};

// The function-local static is built once, on first use, even when several threads arrive
// together.
CudaState &State() {
  static CudaState state;
  return state;
}

}  // namespace

extern "C" {

FAKE_API void fake_cuda_reset(void) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initResult = 0;
  s.initialized = false;
  s.countResult = 0;
  s.count = 0;
  s.devices.clear();
  for (uint64_t &c : s.calls) c = 0;
  s.lastBusIdLength = -1;
}

FAKE_API void fake_cuda_set_init_result(int32_t result) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initResult = result;
}

FAKE_API void fake_cuda_set_count_result(int32_t result) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.countResult = result;
}

FAKE_API void fake_cuda_set_device_count(int32_t count) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.count = count;
}

FAKE_API void fake_cuda_set_device_get_result(int32_t ordinal, int32_t result) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Indexing creates the entry if needed, so a device can be scripted before the count is raised
  // to cover it.
  s.devices[ordinal].getResult = result;
}

FAKE_API void fake_cuda_set_bus_id_result(int32_t ordinal, int32_t result) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.devices[ordinal].busIdResult = result;
}

FAKE_API void fake_cuda_set_bus_id(int32_t ordinal, const char *text,
                                   size_t length) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  CudaDevice &device = s.devices[ordinal];
  // Longer text is cut to the array; shorter text is followed by the zeros of the memset, which
  // also clears what an earlier call left.
  if (length > sizeof device.text) length = sizeof device.text;
  memset(device.text, 0, sizeof device.text);
  memcpy(device.text, text, length);
  device.hasText = true;
}

FAKE_API uint64_t fake_cuda_calls(enum FakeCudaCall call) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls[call];
}

FAKE_API int32_t fake_cuda_last_bus_id_length(void) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastBusIdLength;
}

CUresult cuInit(unsigned int flags) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_CU_INIT];
  if (flags != 0) return 1;  // invalid value
  // A later cuInit that fails does not clear the flag; only a reset does.
  if (s.initResult == 0) s.initialized = true;
  return s.initResult;
}

CUresult cuDeviceGetCount(int *count) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_CU_DEVICE_GET_COUNT];
  // As the real driver: 3 (not initialised) before a successful cuInit,
  // whatever the arguments.
  if (!s.initialized) return 3;
  if (count == nullptr) return 1;
  // A scripted failure leaves the caller's count unwritten.
  if (s.countResult != 0) return s.countResult;
  *count = s.count;
  return 0;
}

CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_CU_DEVICE_GET];
  if (!s.initialized) return 3;
  if (device == nullptr) return 1;
  if (ordinal < 0 || ordinal >= s.count) return 101;  // invalid device
  auto found = s.devices.find(ordinal);
  if (found != s.devices.end() && found->second.getResult != 0) {
    return found->second.getResult;
  }
  // A device value unlike its ordinal, to catch mixing the two up.
  *device = 1000 + ordinal;
  return 0;
}

CUresult cuDeviceGetPCIBusId(char *pciBusId, int len, CUdevice dev) {
  CudaState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.calls[FAKE_CU_DEVICE_GET_PCI_BUS_ID];
  // Recorded ahead of the checks, so the length is kept even when the call fails.
  s.lastBusIdLength = len;
  if (!s.initialized) return 3;
  if (pciBusId == nullptr) return 1;
  int ordinal = dev - 1000;
  if (ordinal < 0 || ordinal >= s.count) return 101;
  CudaDevice &device = s.devices[ordinal];
  if (device.busIdResult != 0) return device.busIdResult;
  char text[CUDA_PCI_BUS_ID_LENGTH];
  if (device.hasText) {
    memcpy(text, device.text, sizeof text);
  } else {
    memset(text, 0, sizeof text);
    // Ordinal 0 gives "0000:01:00.0" and ordinal 9 gives "0000:0a:00.0", as the bus number is in
    // hex.
    snprintf(text, sizeof text, "0000:%02x:00.0", ordinal + 1);
  }
  // A negative length cast straight to size_t would become huge and let the full text through, so
  // it counts as no room.
  size_t room = len < 0 ? 0 : static_cast<size_t>(len);
  // Copies raw bytes without adding a terminator: with a length of 8 the caller gets "0000:01:"
  // and no NUL.
  memcpy(pciBusId, text, room < sizeof text ? room : sizeof text);
  return 0;
}

}  // extern "C"
