/*
 * A stand-in for the driver's two modules (built as each of them) whose
 * texts are hostile: quotes, commas, backslashes, newlines, an escape
 * sequence and bytes that are not UTF-8, as a broken or malicious driver
 * could give. Only what gpusampler-watch asks of the driver itself is here
 * (bus ids, names, UUIDs, the version); the figures come from the faulty
 * library stand-in. Device 0 has the hostile texts, device 1 plain ones;
 * tests/watch/test_driver_text.py holds the same texts.
 */
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum { kDevices = 2 };

static const char *const kBusIds[kDevices] = {
    "0000:01:00.0\",\n{\"x\":1}\\\x1b\xff", "0000:02:00.0"};
static const char *const kNames[kDevices] = {
    "GPU \"zero\", \\n\\\n\x1b[31mred\x7f\xc3\xa9\xfe", "GPU one"};
static const char *const kUuids[kDevices] = {
    "GPU-\x07\"0\",\r\n\\\xc0\xaf", "GPU-00000000-0000-0000-0000-000000000001"};
static const char kVersion[] = "535.\"1\"\n\\\x1b]0;title\x07\xff";

/* Copies `text` with its terminator when it fits, as the driver does. */
static int Give(const char *text, char *out, unsigned length, int tooSmall) {
  if (out == NULL) return 1;
  if (strlen(text) + 1 > length) return tooSmall;
  memcpy(out, text, strlen(text) + 1);
  return 0;
}

/* CUDA: a CUresult, a CUdevice are ints. */
EXPORT int cuInit(unsigned flags) { return flags == 0 ? 0 : 1; }

EXPORT int cuDeviceGetCount(int *count) {
  if (count == NULL) return 1;
  *count = kDevices;
  return 0;
}

EXPORT int cuDeviceGet(int *device, int ordinal) {
  if (device == NULL) return 1;
  if (ordinal < 0 || ordinal >= kDevices) return 101;
  *device = ordinal;
  return 0;
}

EXPORT int cuDeviceGetPCIBusId(char *busId, int length, int device) {
  if (device < 0 || device >= kDevices || length <= 0) return 1;
  return Give(kBusIds[device], busId, (unsigned)length, 1);
}

/* NVML: an nvmlReturn_t is an int, a device a pointer. */
static int devices[kDevices];

EXPORT int nvmlInit_v2(void) { return 0; }
EXPORT int nvmlShutdown(void) { return 0; }

/* HOSTILE_DRIVER_NO_VERSION=1: the version is refused, as NVML may. */
EXPORT int nvmlSystemGetDriverVersion(char *version, unsigned length) {
  const char *refused = getenv("HOSTILE_DRIVER_NO_VERSION");
  if (refused != NULL && strcmp(refused, "1") == 0) return 3;
  return Give(kVersion, version, length, 7);
}

EXPORT int nvmlDeviceGetHandleByPciBusId_v2(const char *busId, void **device) {
  if (busId == NULL || device == NULL) return 2;
  for (int i = 0; i < kDevices; ++i) {
    if (strcmp(busId, kBusIds[i]) == 0) {
      *device = &devices[i];
      return 0;
    }
  }
  return 6;
}

static int Index(void *device) {
  for (int i = 0; i < kDevices; ++i) {
    if (device == &devices[i]) return i;
  }
  return -1;
}

EXPORT int nvmlDeviceGetName(void *device, char *name, unsigned length) {
  int i = Index(device);
  return i < 0 ? 2 : Give(kNames[i], name, length, 7);
}

EXPORT int nvmlDeviceGetUUID(void *device, char *uuid, unsigned length) {
  int i = Index(device);
  return i < 0 ? 2 : Give(kUuids[i], uuid, length, 7);
}
