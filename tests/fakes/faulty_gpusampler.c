/*
 * A stand-in for the gpusampler library that plays the faults and timings
 * the real one cannot be made to show, for the hosts' tests: the monitor
 * (--library), the Python module (GPUSAMPLER_LIBRARY) and the .NET binding
 * (as libgpusampler.so.1 on the search path).
 *
 * FAULTY_GPUSAMPLER names the fault, read at every call, so that a host may
 * change it between calls. `name@N` plays it on CUDA device N instead of
 * device 0 (the faulty device, D below); every other device answers as in
 * the steady play. An unknown name fails CreateSampler, with a line on
 * stderr.
 *
 *   fault                       what device D does at every read
 *   --------------------------  ----------------------------------------------
 *   (unset or empty)            steady: GPU values 10 20 30, decoder values
 *                               40 60 (as many as there is room for), 25 % of
 *                               memory in use; so does every device
 *   full_arrays                 fills both arrays to their room, with the
 *                               steady values over and over: more samples
 *                               waiting at every read (to a host that reads
 *                               on, a cursor that never moves)
 *   gpu_count_above_room        succeeds with a GPU count one above the room
 *   decoder_count_above_room    succeeds with a decoder count 1000 above the
 *                               room
 *   gpu_count_unwritten         succeeds, leaving the GPU count as it was
 *   decoder_count_unwritten     succeeds, leaving the decoder count as it was
 *   counts_unwritten            succeeds, leaving both counts as they were
 *   gpu_count_above_room_on_failure
 *                               its decoder read fails, with a GPU count 7
 *                               above the room
 *   huge_gpu_count_on_failure   its decoder read fails, with a GPU count of
 *                               4000000000
 *   mixed_failures              D: MetricNotSupported, memory Failure;
 *                               D+1: its decoder read fails, memory
 *                               NvmlDeviceNotFound; D+2: MetricNotSupported at
 *                               even calls, its decoder read failing at odd
 *                               ones
 *   line_comes_back             its decoder read fails, with the library's
 *                               line on stdout, at every call but the third
 *   third_read_late             its third call takes 300 ms
 *   every_read_held             every call waits for a FaultyReleaseRead()
 *                               of its own (at most 10 s); a release given
 *                               ahead lets the next call through at once
 *   unknown_result              both calls answer 7, a result that the
 *                               header does not have (a newer library's)
 *   old_library                 GetLibraryVersion answers 10000 (1.0.0)
 *
 * The identity calls of the library 1.1 answer as a steady device would: 8
 * devices, bus ids 0000:0N:00.0, UUIDs GPU-faulty-N; the line of
 * line_comes_back goes to the diagnostic handler when one is set.
 *
 * FaultyDisposals() counts the samplers disposed of; FaultyMisuses() the
 * calls that a host must never make: a call on a disposed sampler, a
 * second dispose, a dispose while a call on the sampler is in progress.
 *
 * GetSamplesBounded plays the same faults stream by stream: where
 * GetMetricsBounded fails the decoder read with the GPU samples written, the
 * GPU stream succeeds and the decoder stream fails; every other result is
 * both streams'. Each stream's samples are 100 ms apart, counted on from
 * the last one it gave. GetMemoryBytes answers as GetUsedMemoryPercent does:
 * 1 GiB of 4 GiB in use.
 *
 * Built with FAULTY_GPUSAMPLER_WITHOUT_MEMORY, it lacks GetUsedMemoryPercent:
 * a library that loads but misses an export.
 */
#define GPUSAMPLER_BUILDING
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gpusampler.h"

#if defined(_WIN32)
#include <windows.h>
static void SleepMilliseconds(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void SleepMilliseconds(unsigned ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}
#endif

enum Fault {
  kSteady,
  kFullArrays,
  kGpuCountAboveRoom,
  kDecoderCountAboveRoom,
  kGpuCountUnwritten,
  kDecoderCountUnwritten,
  kCountsUnwritten,
  kGpuCountAboveRoomOnFailure,
  kHugeGpuCountOnFailure,
  kMixedFailures,
  kLineComesBack,
  kThirdReadLate,
  kEveryReadHeld,
  kUnknownResult,
  kOldLibrary
};

static const char *const kFaultNames[] = {"",
                                          "full_arrays",
                                          "gpu_count_above_room",
                                          "decoder_count_above_room",
                                          "gpu_count_unwritten",
                                          "decoder_count_unwritten",
                                          "counts_unwritten",
                                          "gpu_count_above_room_on_failure",
                                          "huge_gpu_count_on_failure",
                                          "mixed_failures",
                                          "line_comes_back",
                                          "third_read_late",
                                          "every_read_held",
                                          "unknown_result",
                                          "old_library"};

enum { kMaxDevices = 8 };
/* A result code that only a newer library could give. */
static const SamplerResult kNewerResult = 7;

struct Play {
  enum Fault fault;
  int32_t device;
};

static unsigned calls[kMaxDevices];
/* The timestamp of the last sample each device's streams gave. */
static uint64_t lastStamp[kMaxDevices][2];
static const uint64_t kSampleGapUs = 100000;

/* Disposed samplers are kept, not freed, so that a later use is seen. */
struct FakeSampler {
  int disposed;
  int inCall;
  SamplerDiagnosticHandler handler;
  void *context;
};
enum { kMaxSamplers = 4096 };
static struct FakeSampler samplers[kMaxSamplers];
static unsigned made, disposals, misuses;
/* every_read_held: the calls held so far, and the releases given. */
static unsigned held;
static volatile unsigned releases;

GPUSAMPLER_API unsigned FaultyDisposals(void);
GPUSAMPLER_API unsigned FaultyMisuses(void);
GPUSAMPLER_API void FaultyReleaseRead(void);
unsigned FaultyDisposals(void) { return disposals; }
unsigned FaultyMisuses(void) { return misuses; }
void FaultyReleaseRead(void) { releases = releases + 1; }

/* The sampler behind a handle, counting a use after its dispose. */
static struct FakeSampler *Use(Sampler *sampler) {
  struct FakeSampler *fake = (struct FakeSampler *)(void *)sampler;
  if (fake != NULL && fake->disposed) ++misuses;
  return fake;
}

/* The play FAULTY_GPUSAMPLER names; 0 (and a line on stderr) for a name
 * it does not know. */
static int ReadPlay(struct Play *play) {
  const char *setting = getenv("FAULTY_GPUSAMPLER");
  const char *at;
  size_t length, i;
  if (setting == NULL) setting = "";
  at = strchr(setting, '@');
  length = at != NULL ? (size_t)(at - setting) : strlen(setting);
  play->device = 0;
  if (at != NULL) {
    /* One digit: the devices this stand-in knows. */
    if (at[1] < '0' || at[1] >= '0' + kMaxDevices || at[2] != '\0') {
      fprintf(stderr, "faulty gpusampler: no device in '%s'\n", setting);
      return 0;
    }
    play->device = at[1] - '0';
  }
  for (i = 0; i < sizeof kFaultNames / sizeof kFaultNames[0]; ++i) {
    if (strlen(kFaultNames[i]) == length &&
        strncmp(setting, kFaultNames[i], length) == 0) {
      play->fault = (enum Fault)i;
      return 1;
    }
  }
  fprintf(stderr, "faulty gpusampler: no fault named '%s'\n", setting);
  return 0;
}

/* `n` values of `from`, over and over, as many as `room` holds up to
 * `most`. */
static void Write(uint32_t *values, uint32_t room, uint32_t *count,
                  const uint32_t *from, uint32_t n, uint32_t most) {
  uint32_t i;
  for (i = 0; i < most && i < room; ++i) values[i] = from[i % n];
  if (count != NULL) *count = i;
}

Sampler *CreateSampler(void) {
  struct Play play;
  memset(calls, 0, sizeof calls);
  memset(lastStamp, 0, sizeof lastStamp);
  if (!ReadPlay(&play) || made == kMaxSamplers) return NULL;
  return (Sampler *)(void *)&samplers[made++];
}

void DisposeSampler(Sampler *sampler) {
  struct FakeSampler *fake = (struct FakeSampler *)(void *)sampler;
  if (fake == NULL) return;
  if (fake->disposed || fake->inCall) ++misuses;
  fake->disposed = 1;
  ++disposals;
}

SamplerResult GetMetricsBounded(Sampler *sampler, int32_t cudaNum,
                                uint32_t *gpuUtilization,
                                uint32_t gpuUtilizationRoom,
                                uint32_t *gpuUtilizationCount,
                                uint32_t *decoderUtilization,
                                uint32_t decoderUtilizationRoom,
                                uint32_t *decoderUtilizationCount) {
  static const uint32_t gpu[] = {10, 20, 30};
  static const uint32_t decoder[] = {40, 60};
  struct Play play;
  enum Fault fault;
  uint32_t gpuMost = 3, decoderMost = 2;
  int32_t role;
  unsigned call;
  struct FakeSampler *fake = Use(sampler);
  if (fake == NULL || !ReadPlay(&play)) return SAMPLER_FAILURE;
  if (cudaNum < 0 || cudaNum >= kMaxDevices) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  call = ++calls[cudaNum];
  /* Which of the faulty devices this is: mixed_failures plays on D, D+1
   * and D+2, every other fault on D alone. */
  role = cudaNum - play.device;
  fault = play.fault;
  if (fault == kMixedFailures ? role < 0 || role > 2 : role != 0) {
    fault = kSteady;
  }

  if (fault == kMixedFailures && (role == 0 || (role == 2 && call % 2 == 0))) {
    return SAMPLER_METRIC_NOT_SUPPORTED;
  }
  if (fault == kThirdReadLate && call == 3) SleepMilliseconds(300);
  if (fault == kEveryReadHeld) {
    unsigned mine = ++held, waited;
    fake->inCall = 1;
    for (waited = 0; releases < mine && waited < 10000; ++waited) {
      SleepMilliseconds(1);
    }
    fake->inCall = 0;
  }
  if (fault == kUnknownResult) return kNewerResult;
  if (fault == kFullArrays) gpuMost = decoderMost = UINT32_MAX;

  Write(gpuUtilization, gpuUtilizationRoom,
        fault == kGpuCountUnwritten || fault == kCountsUnwritten
            ? NULL
            : gpuUtilizationCount,
        gpu, 3, gpuMost);
  if (fault == kGpuCountAboveRoom) {
    *gpuUtilizationCount = gpuUtilizationRoom + 1;
  }
  if (fault == kGpuCountAboveRoomOnFailure) {
    *gpuUtilizationCount = gpuUtilizationRoom + 7;
    return SAMPLER_FAILURE;
  }
  if (fault == kHugeGpuCountOnFailure) {
    *gpuUtilizationCount = 4000000000u;
    return SAMPLER_FAILURE;
  }
  if ((fault == kMixedFailures && role != 0) ||
      (fault == kLineComesBack && call != 3)) {
    if (fault == kLineComesBack) {
      static const char line[] =
          "Failed to get decoding utilization with NVML for device with "
          "CUDA num: %d";
      if (fake->handler != NULL) {
        char text[128];
        snprintf(text, sizeof text, line, (int)cudaNum);
        fake->handler(fake->context, text);
      } else {
        printf(line, (int)cudaNum);
        printf("\n");
        fflush(stdout);
      }
    }
    return SAMPLER_FAILURE;
  }

  Write(decoderUtilization, decoderUtilizationRoom,
        fault == kDecoderCountUnwritten || fault == kCountsUnwritten
            ? NULL
            : decoderUtilizationCount,
        decoder, 2, decoderMost);
  if (fault == kDecoderCountAboveRoom) {
    *decoderUtilizationCount = decoderUtilizationRoom + 1000;
  }
  return SAMPLER_SUCCESS;
}

/* Gives `stream` the values GetMetricsBounded wrote (`count` of them, or a
 * count that does not fit, kept as it is), each with its timestamp. */
static void Deliver(SamplerStream *stream, const uint32_t *values,
                    uint32_t count, uint64_t *stamp) {
  uint32_t i;
  for (i = 0; i < count && i < stream->room; ++i) {
    *stamp += kSampleGapUs;
    stream->samples[i].timestampUs = *stamp;
    stream->samples[i].value = values[i];
  }
  stream->count = count;
  stream->result = SAMPLER_SUCCESS;
}

SamplerResult GetSamplesBounded(Sampler *sampler, int32_t cudaNum,
                                SamplerStream *gpu, SamplerStream *decoder) {
  uint32_t *values;
  uint32_t gpuCount, decoderCount;
  SamplerResult result;
  /* GetMetricsBounded below counts a use after dispose, once. */
  if (sampler == NULL || gpu == NULL || decoder == NULL ||
      (gpu->room > 0 && gpu->samples == NULL) ||
      (decoder->room > 0 && decoder->samples == NULL)) {
    return SAMPLER_FAILURE;
  }
  values = (uint32_t *)malloc(((size_t)gpu->room + decoder->room + 1) *
                              sizeof *values);
  if (values == NULL) return SAMPLER_FAILURE;
  /* A count the play leaves unwritten stays as the host left it. */
  gpuCount = gpu->count;
  decoderCount = decoder->count;
  result = GetMetricsBounded(sampler, cudaNum, values, gpu->room, &gpuCount,
                             values + gpu->room, decoder->room, &decoderCount);
  if (result == SAMPLER_SUCCESS || result == SAMPLER_FAILURE) {
    Deliver(gpu, values, gpuCount, &lastStamp[cudaNum][0]);
    if (result == SAMPLER_SUCCESS) {
      Deliver(decoder, values + gpu->room, decoderCount,
              &lastStamp[cudaNum][1]);
    } else {
      decoder->count = 0;
      decoder->result = SAMPLER_FAILURE;
    }
  } else {
    gpu->count = decoder->count = 0;
    gpu->result = decoder->result = result;
  }
  free(values);
  return result;
}

SamplerResult GetMemoryBytes(Sampler *sampler, int32_t cudaNum, uint64_t *used,
                             uint64_t *total) {
  struct Play play;
  if (Use(sampler) == NULL || used == NULL || total == NULL ||
      !ReadPlay(&play)) {
    return SAMPLER_FAILURE;
  }
  if (cudaNum < 0 || cudaNum >= kMaxDevices) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  if (play.fault == kMixedFailures && cudaNum == play.device) {
    return SAMPLER_FAILURE;
  }
  if (play.fault == kMixedFailures && cudaNum == play.device + 1) {
    return SAMPLER_NVML_DEVICE_NOT_FOUND;
  }
  if (play.fault == kUnknownResult && cudaNum == play.device) {
    return kNewerResult;
  }
  *total = 4ull << 30;
  *used = 1ull << 30;
  return SAMPLER_SUCCESS;
}

#if !defined(FAULTY_GPUSAMPLER_WITHOUT_MEMORY)
SamplerResult GetUsedMemoryPercent(Sampler *sampler, int32_t cudaNum,
                                   float *usedMemoryPercent) {
  struct Play play;
  if (Use(sampler) == NULL || !ReadPlay(&play)) return SAMPLER_FAILURE;
  if (cudaNum < 0 || cudaNum >= kMaxDevices) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  if (play.fault == kMixedFailures && cudaNum == play.device) {
    return SAMPLER_FAILURE;
  }
  if (play.fault == kMixedFailures && cudaNum == play.device + 1) {
    return SAMPLER_NVML_DEVICE_NOT_FOUND;
  }
  if (play.fault == kUnknownResult && cudaNum == play.device) {
    return kNewerResult;
  }
  *usedMemoryPercent = 25.0f;
  return SAMPLER_SUCCESS;
}
#endif

uint32_t GetLibraryVersion(void) {
  struct Play play;
  return ReadPlay(&play) && play.fault == kOldLibrary ? 10000u : 10100u;
}

SamplerResult SetDiagnosticHandler(Sampler *sampler,
                                   SamplerDiagnosticHandler handler,
                                   void *context) {
  struct FakeSampler *fake = Use(sampler);
  if (fake == NULL) return SAMPLER_FAILURE;
  fake->handler = handler;
  fake->context = context;
  return SAMPLER_SUCCESS;
}

SamplerResult GetDeviceCount(Sampler *sampler, int32_t *count) {
  if (Use(sampler) == NULL || count == NULL) return SAMPLER_FAILURE;
  *count = kMaxDevices;
  return SAMPLER_SUCCESS;
}

static SamplerResult WriteText(Sampler *sampler, int32_t cudaNum, char *text,
                               uint32_t room, const char *format) {
  int length;
  char written[64];
  if (Use(sampler) == NULL || text == NULL) return SAMPLER_FAILURE;
  if (cudaNum < 0 || cudaNum >= kMaxDevices) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  length = snprintf(written, sizeof written, format, (int)cudaNum);
  if (length < 0 || (uint32_t)length >= room) return SAMPLER_FAILURE;
  memcpy(text, written, (size_t)length + 1);
  return SAMPLER_SUCCESS;
}

SamplerResult GetDeviceBusId(Sampler *sampler, int32_t cudaNum, char *busId,
                             uint32_t room) {
  return WriteText(sampler, cudaNum, busId, room, "0000:0%d:00.0");
}

SamplerResult GetDeviceUuid(Sampler *sampler, int32_t cudaNum, char *uuid,
                            uint32_t room) {
  return WriteText(sampler, cudaNum, uuid, room, "GPU-faulty-%d");
}
