// Control side of the fake NVML and CUDA driver modules used by the tests.
// The fakes export the vendor calls under their real names and SONAMEs; a
// test scripts their answers and reads back what the library asked.
// Every function here is safe to call from several threads.
#ifndef GPUSAMPLER_TESTS_FAKE_DRIVER_H
#define GPUSAMPLER_TESTS_FAKE_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(FAKE_DRIVER_BUILDING)
#define FAKE_API __declspec(dllexport)
#else
#define FAKE_API __declspec(dllimport)
#endif
#else
#define FAKE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- CUDA driver side ------------------------------------------------------

enum FakeCudaCall {
  FAKE_CU_INIT,
  FAKE_CU_DEVICE_GET_COUNT,
  FAKE_CU_DEVICE_GET,
  FAKE_CU_DEVICE_GET_PCI_BUS_ID,
  FAKE_CU_CALL_KINDS
};

// Back to defaults: every call succeeds, no devices, counters at zero.
FAKE_API void fake_cuda_reset(void);
FAKE_API void fake_cuda_set_init_result(int32_t result);
FAKE_API void fake_cuda_set_count_result(int32_t result);
// Ordinals below the count get the bus id "0000:XX:00.0" (XX = ordinal + 1)
// unless one is set.
FAKE_API void fake_cuda_set_device_count(int32_t count);
FAKE_API void fake_cuda_set_device_get_result(int32_t ordinal, int32_t result);
FAKE_API void fake_cuda_set_bus_id_result(int32_t ordinal, int32_t result);
// Copies `length` bytes (at most 96) as the bus id text of `ordinal`; with
// no NUL among them the driver's answer is unterminated.
FAKE_API void fake_cuda_set_bus_id(int32_t ordinal, const char *text,
                                   size_t length);
FAKE_API uint64_t fake_cuda_calls(enum FakeCudaCall call);
// The `len` argument of the latest cuDeviceGetPCIBusId, or -1.
FAKE_API int32_t fake_cuda_last_bus_id_length(void);

// ---- NVML side -------------------------------------------------------------

enum FakeNvmlCall {
  FAKE_NVML_INIT,
  FAKE_NVML_SHUTDOWN,
  FAKE_NVML_GET_HANDLE_BY_BUS_ID,
  FAKE_NVML_GET_MEMORY_INFO,
  FAKE_NVML_GET_SAMPLES,  // sizing calls and reads alike
  FAKE_NVML_GET_UUID,
  FAKE_NVML_CALL_KINDS
};

typedef struct FakeSample {
  uint64_t timeStamp;
  uint32_t value;
} FakeSample;

// How the fake reads NVML's documentation where the vendor is silent (see
// sample_ring.h): what the sizing call counts, and the order of a read.
enum FakeNvmlReading {
  FAKE_NVML_READING_RING,       // sizing gives the capacity; oldest first
  FAKE_NVML_READING_AVAILABLE,  // sizing counts what is newer, or answers 6
  FAKE_NVML_READING_UNORDERED,  // reads in the ring's slot order
  // Both at once: a sizing count that can be smaller than what waits by
  // the time of a read, and reads whose first records are not the oldest.
  FAKE_NVML_READING_AVAILABLE_UNORDERED,
};

// Back to defaults: no devices, init succeeds, reference count 0, counters
// and logs empty, the ring reading.
FAKE_API void fake_nvml_reset(void);
// One of FakeNvmlReading, for every device; other values are ignored.
FAKE_API void fake_nvml_set_reading(int32_t reading);
// Result of the next nvmlInit_v2 calls; only 0 adds a reference.
FAKE_API void fake_nvml_set_init_result(int32_t result);
// References held: nvmlInit_v2 successes minus effective nvmlShutdowns.
FAKE_API int32_t fake_nvml_init_references(void);

// Adds a device that NVML finds by this bus id; returns its index. Lookups
// take every form NVML documents for the same address (any case, any
// domain width, the short forms) and answer 2 for malformed text; a device
// added under text that is no bus id is found by that exact text only.
// A new device answers lookups with 0, sizing calls with 0 and, under the
// ring and unordered readings, a count of 100 for both sampling types,
// reads from an empty ring (answer 6), and memory with 8 GiB total of which
// 256 MiB are used (what the driver reserves). After the last nvmlShutdown
// (and before the first nvmlInit_v2) every call answers 1.
FAKE_API int32_t fake_nvml_add_device(const char *busId);
// Overrides the lookup answer for this bus id (the same address in any
// form, or this exact text), known or not; with `nullHandle` a success
// hands back a null handle. A failed lookup writes a poison handle,
// neither null nor a device's.
FAKE_API void fake_nvml_set_lookup(const char *busId, int32_t result,
                                   int nullHandle);
// `type` is the NVML sampling type (1 GPU, 4 decoder). Once set, the
// sizing call answers this under every reading.
FAKE_API void fake_nvml_set_sizing(int32_t device, int32_t type, int32_t result,
                                   uint32_t count);
// Appends a sample to the ring; the ring keeps the newest `ringCapacity`
// (default 100).
FAKE_API void fake_nvml_push_sample(int32_t device, int32_t type,
                                    uint64_t timeStamp, uint32_t value);
FAKE_API void fake_nvml_set_ring_capacity(int32_t device, int32_t type,
                                          uint32_t capacity);
// Every read of this stream answers `result` (writing nothing) until set
// back to 0, which serves the ring again.
FAKE_API void fake_nvml_set_read_result(int32_t device, int32_t type,
                                        int32_t result);
// Queues one scripted answer for the next read of this stream, served
// before the ring: `result`, a returned count, and records copied into the
// caller's array (as many as fit in the count it passed).
FAKE_API void fake_nvml_queue_read(int32_t device, int32_t type, int32_t result,
                                   uint32_t count, const FakeSample *records,
                                   uint32_t recordCount);
FAKE_API void fake_nvml_set_memory(int32_t device, int32_t result,
                                   uint64_t total, uint64_t free,
                                   uint64_t used);
// The answer to nvmlDeviceGetUUID: `result`, and on 0 the `length` bytes
// of `text` (at most 96) as the bytes written: with no NUL among them the
// answer is unterminated. A room smaller than those bytes answers 7
// (insufficient size), as NVML does. A new device writes
// "GPU-00000000-0000-4000-8000-0000000000NN" (NN its index, two hex
// digits) and its NUL.
FAKE_API void fake_nvml_set_uuid(int32_t device, int32_t result,
                                 const char *text, size_t length);

FAKE_API uint64_t fake_nvml_calls(enum FakeNvmlCall call);
// Calls given the poison handle: a library that kept what a failed lookup
// left behind.
FAKE_API uint64_t fake_nvml_poison_uses(void);
// Lookups made with this exact text.
FAKE_API uint64_t fake_nvml_lookups_of(const char *busId);
// The text of the latest lookup (empty if none), copied into `out`.
FAKE_API void fake_nvml_last_lookup(char *out, size_t size);
// Sizing calls (null array) and reads of one stream.
FAKE_API uint64_t fake_nvml_sizing_calls(int32_t device, int32_t type);
FAKE_API uint64_t fake_nvml_reads(int32_t device, int32_t type);
// Cursor and count passed to the read number `index` (0 = first) of one
// stream; returns 0 if there was no such read.
FAKE_API int fake_nvml_read_at(int32_t device, int32_t type, uint64_t index,
                               uint64_t *cursor, uint32_t *countIn);

#ifdef __cplusplus
}
#endif

#endif
