/*
 * gpusampler: GPU and video-decoder utilization samples and memory use of
 * NVIDIA GPUs, addressed by CUDA device ordinal.
 *
 * Usage: CreateSampler once, poll GetSamplesBounded (or GetMetrics) and
 * GetMemoryBytes (or GetUsedMemoryPercent) as often as needed,
 * DisposeSampler once. Calls on one sampler must not overlap; different
 * samplers may be used from different threads.
 *
 * Some failures write one line of text to standard output, or to the
 * sampler's handler once SetDiagnosticHandler gave it one; nothing is
 * written on success.
 */
#ifndef GPUSAMPLER_H
#define GPUSAMPLER_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(GPUSAMPLER_BUILDING)
#define GPUSAMPLER_API __declspec(dllexport)
#else
#define GPUSAMPLER_API __declspec(dllimport)
#endif
#elif defined(GPUSAMPLER_BUILDING)
#define GPUSAMPLER_API __attribute__((visibility("default")))
#else
#define GPUSAMPLER_API
#endif

#ifdef __cplusplus
extern "C" {
class Sampler;
#else
/* Opaque: the host never looks inside. */
typedef struct Sampler Sampler;
#endif

/*
 * Result of the metric functions. The codes are prefixed so that headers
 * defining short macros (X11's `Success`, for one) cannot clash with them.
 */
typedef int32_t SamplerResult;

/* The figures were written. */
#define SAMPLER_SUCCESS ((SamplerResult)0)
/* No such CUDA ordinal, or the CUDA driver gave no bus id for it. */
#define SAMPLER_UNKNOWN_CUDA_DEVICE ((SamplerResult)1)
/* NVML is not initialised. */
#define SAMPLER_NVML_UNINITIALIZED ((SamplerResult)2)
/* NVML did not accept the device's bus id. */
#define SAMPLER_NVML_DEVICE_NOT_FOUND ((SamplerResult)3)
/* Any other failure, a NULL sampler or memory running out among them. */
#define SAMPLER_FAILURE ((SamplerResult)4)
/* The device offers no GPU or no decoder utilization sampling. */
#define SAMPLER_METRIC_NOT_SUPPORTED ((SamplerResult)5)

/*
 * CreateSampler: finds the machine's CUDA devices and, when there are any,
 * initialises NVML. Returns a new sampler, or NULL when memory ran out. A
 * machine without CUDA devices still yields a sampler; its metric calls
 * return SAMPLER_UNKNOWN_CUDA_DEVICE.
 */
GPUSAMPLER_API Sampler *CreateSampler(void);

/*
 * DisposeSampler: shuts down what CreateSampler started and frees the
 * sampler. NULL is ignored. The handle is invalid afterwards.
 */
GPUSAMPLER_API void DisposeSampler(Sampler *sampler);

/*
 * GetMetrics: the GPU utilization and video decoder utilization samples that
 * NVML took for device `cudaNum` since the previous call for that device,
 * each in percent. The library guarantees the order and the count, whatever
 * order NVML returns them in: oldest first, and each sample once. Samples
 * that share a timestamp come in the order NVML returned them. Each read
 * asks only for samples newer than the last one delivered, so a sample
 * with the same timestamp as that one that a later read would bring is
 * never delivered.
 *
 * Each array must have room for as many values as NVML keeps for that
 * sampling type: the largest count NVML's sizing call gives for it, which
 * is the most a call writes. That figure is the driver's: typically about
 * 100 samples, some 10 seconds (observed, not documented). A host that
 * cannot know it should use GetMetricsBounded. Each count receives the
 * number of values written to its array; an idle GPU or decoder, or one
 * that has never been used, gives a count of 0 and no failure.
 *
 * On SAMPLER_SUCCESS both counts and arrays are written. SAMPLER_FAILURE
 * has written the GPU count and values in one case only: the GPU read
 * succeeded and the decoder read then failed (its line names decoding). A
 * failure before the reads (a sizing call refused for a stream not yet
 * read, or no memory for its buffer) writes nothing, nor does any other
 * result. The sizing call that a read filling the buffer makes later never
 * fails a call. A count is written only together with its values.
 *
 * No pointer may be NULL: a NULL count or array returns SAMPLER_FAILURE,
 * with nothing written and no sample consumed.
 *
 * Returns SAMPLER_SUCCESS, SAMPLER_UNKNOWN_CUDA_DEVICE,
 * SAMPLER_NVML_UNINITIALIZED, SAMPLER_NVML_DEVICE_NOT_FOUND, SAMPLER_FAILURE
 * (also for a NULL sampler) or SAMPLER_METRIC_NOT_SUPPORTED.
 */
GPUSAMPLER_API SamplerResult GetMetrics(Sampler *sampler, int32_t cudaNum,
                                        uint32_t *gpuUtilization,
                                        uint32_t *gpuUtilizationCount,
                                        uint32_t *decoderUtilization,
                                        uint32_t *decoderUtilizationCount);

/*
 * GetMetricsBounded: GetMetrics with the room of each array given. Writes at
 * most `gpuUtilizationRoom` and `decoderUtilizationRoom` values.
 * When more new samples are waiting than fit, the oldest are delivered and
 * the rest come with the next call: for any room and any order the driver
 * gives, nothing is repeated, and nothing is lost but in one case. When the
 * room ends between samples that share a timestamp, those past the room
 * are never delivered, since the next call asks only for newer samples.
 * Same results, same outputs, same lines as GetMetrics. An array may be
 * NULL when its room is 0; a NULL count, or a NULL array with room, returns
 * SAMPLER_FAILURE with nothing written.
 */
GPUSAMPLER_API SamplerResult GetMetricsBounded(
    Sampler *sampler, int32_t cudaNum, uint32_t *gpuUtilization,
    uint32_t gpuUtilizationRoom, uint32_t *gpuUtilizationCount,
    uint32_t *decoderUtilization, uint32_t decoderUtilizationRoom,
    uint32_t *decoderUtilizationCount);

/*
 * GetUsedMemoryPercent: the share of device `cudaNum`'s memory in use, in
 * percent (used / total * 100), written to `usedMemoryPercent` only on
 * SAMPLER_SUCCESS. NVML's `used` includes the memory that the driver
 * reserves (documented), so an idle GPU does not read 0 %; under WDDM on
 * Windows the driver defines `used` itself. A NULL `usedMemoryPercent`
 * returns SAMPLER_FAILURE.
 *
 * Returns SAMPLER_SUCCESS, SAMPLER_UNKNOWN_CUDA_DEVICE,
 * SAMPLER_NVML_UNINITIALIZED, SAMPLER_NVML_DEVICE_NOT_FOUND or
 * SAMPLER_FAILURE (also for a NULL sampler, a refused memory query, or a
 * device reporting no total).
 */
GPUSAMPLER_API SamplerResult GetUsedMemoryPercent(Sampler *sampler,
                                                  int32_t cudaNum,
                                                  float *usedMemoryPercent);

/*
 * GetLibraryVersion: the version of the library that was loaded, as
 * major * 10000 + minor * 100 + patch (10100 for 1.1.0). A host or binding
 * built for version N checks that this is at least N before it calls what
 * N added. Needs no sampler; never fails.
 */
GPUSAMPLER_API uint32_t GetLibraryVersion(void);

/*
 * One utilization sample: the driver's timestamp (microseconds, CPU time;
 * increasing, but its origin is the driver's) and the value in percent,
 * 0 to 100.
 */
typedef struct SamplerSample {
  uint64_t timestampUs;
  uint32_t value;
} SamplerSample;

/*
 * One stream of GetSamplesBounded: the host's array and its room going in,
 * the count written and the stream's own result coming out.
 */
typedef struct SamplerStream {
  SamplerSample *samples; /* room for `room` samples; may be NULL when room is 0 */
  uint32_t room;          /* 0: this stream is not read, and its cursor stays where it is */
  uint32_t count;         /* out: samples written */
  SamplerResult result;   /* out: this stream's own result (SAMPLER_SUCCESS when room is 0) */
} SamplerStream;

/*
 * GetSamplesBounded: the GPU utilization and video decoder utilization
 * samples that NVML took for device `cudaNum` since the previous call for
 * that device, each with its timestamp, oldest first and each sample once,
 * as GetMetricsBounded delivers them, whatever order NVML returns them in.
 *
 * Each stream is read and reported on its own. For each stream whose room
 * is above 0 the call writes `count` (the samples written to `samples`, at
 * most `room`) and `result`; samples past the room wait for the next call,
 * except those that share the timestamp of the last one written (as with
 * GetMetricsBounded). A stream whose room is 0 is not read at all: the
 * driver is not asked, no line is written for it, its samples stay for a
 * later call, and it gets a count of 0 and SAMPLER_SUCCESS. A stream that
 * fails gets a count of 0 and its array is not written; the other stream
 * is read all the same. So a device without decoder sampling gives its GPU
 * samples with gpu->result SAMPLER_SUCCESS and decoder->result
 * SAMPLER_METRIC_NOT_SUPPORTED (and that one line).
 *
 * The cursors are the device's, shared with GetMetrics and
 * GetMetricsBounded: a sample that either delivered is not delivered
 * again here, and the reverse. A host uses one or the other.
 *
 * Each stream's result: SAMPLER_SUCCESS; SAMPLER_METRIC_NOT_SUPPORTED when
 * the device lacks that sampling type; SAMPLER_FAILURE when its sizing
 * call or read failed (with the line GetMetrics writes) or no memory for
 * its buffer could be had; or, when the device cannot be used, the code
 * GetMetrics answers for it (SAMPLER_UNKNOWN_CUDA_DEVICE,
 * SAMPLER_NVML_UNINITIALIZED, SAMPLER_NVML_DEVICE_NOT_FOUND, or
 * SAMPLER_FAILURE for a null handle), the same for every stream with room.
 * Returns SAMPLER_SUCCESS when every stream with room succeeded (and when
 * no stream has room, which asks nothing), else the GPU stream's result
 * when it failed, else the decoder stream's.
 *
 * A NULL sampler, a NULL `gpu` or `decoder`, or a NULL `samples` with room
 * returns SAMPLER_FAILURE with nothing written, no stream's result either,
 * and no sample consumed.
 */
GPUSAMPLER_API SamplerResult GetSamplesBounded(Sampler *sampler,
                                               int32_t cudaNum,
                                               SamplerStream *gpu,
                                               SamplerStream *decoder);

/*
 * A host's receiver of the sampler's diagnostic lines: `line` is the text
 * that would have gone to standard output, NUL-terminated, without its
 * newline, valid only during the call. `context` is the host's own, as
 * given to SetDiagnosticHandler.
 */
typedef void (*SamplerDiagnosticHandler)(void *context, const char *line);

/*
 * SetDiagnosticHandler: from now on this sampler's lines go to `handler`,
 * with `context`, and nothing of this sampler's to standard output. A NULL
 * handler sends them to standard output again. The handler runs on the
 * caller's thread, inside the call that writes the line, once per line; it
 * must not call this sampler. Other samplers keep their own setting: the
 * library holds no global one.
 *
 * Returns SAMPLER_SUCCESS, or SAMPLER_FAILURE for a NULL sampler.
 */
GPUSAMPLER_API SamplerResult SetDiagnosticHandler(
    Sampler *sampler, SamplerDiagnosticHandler handler, void *context);

/*
 * GetDeviceCount: the number of CUDA devices the sampler found when it was
 * created, written to `count`; its ordinals are 0 to count - 1. 0 on a
 * machine without CUDA devices (or where the CUDA driver did not start).
 * An ordinal below the count may still answer SAMPLER_UNKNOWN_CUDA_DEVICE
 * elsewhere when the driver gave no bus id for it.
 *
 * Returns SAMPLER_SUCCESS, or SAMPLER_FAILURE for a NULL sampler or count.
 */
GPUSAMPLER_API SamplerResult GetDeviceCount(Sampler *sampler, int32_t *count);

/* Room that GetDeviceBusId and GetDeviceUuid always fill within. */
#define SAMPLER_BUS_ID_ROOM 32
#define SAMPLER_UUID_ROOM 96

/*
 * GetDeviceBusId: the PCI bus id by which the library finds device
 * `cudaNum` in NVML, as the CUDA driver gave it ("0000:11:00.0"), written
 * NUL-terminated to `busId`, which has room for `room` bytes.
 * SAMPLER_BUS_ID_ROOM (32) is always enough for a CUDA driver's text. NVML
 * is not asked.
 *
 * Returns SAMPLER_SUCCESS; SAMPLER_UNKNOWN_CUDA_DEVICE for no such ordinal
 * or one the CUDA driver gave no bus id for; SAMPLER_FAILURE for a NULL
 * sampler or busId, or a room too small for the text and its NUL. Only
 * SAMPLER_SUCCESS writes to `busId`. No line is written.
 */
GPUSAMPLER_API SamplerResult GetDeviceBusId(Sampler *sampler, int32_t cudaNum,
                                            char *busId, uint32_t room);

/*
 * GetDeviceUuid: NVML's UUID of device `cudaNum` ("GPU-" and hex digits,
 * as nvmlDeviceGetUUID gives it), written NUL-terminated to `uuid`, which
 * has room for `room` bytes. SAMPLER_UUID_ROOM (96, NVML's own size) is
 * always enough. The device is resolved as for the metric calls.
 *
 * Returns SAMPLER_SUCCESS, SAMPLER_UNKNOWN_CUDA_DEVICE,
 * SAMPLER_NVML_UNINITIALIZED, SAMPLER_NVML_DEVICE_NOT_FOUND or
 * SAMPLER_FAILURE: for a NULL sampler or uuid, or a room too small for the
 * text and its NUL (no line), or NVML refusing the query or giving no
 * NUL-terminated text (with the line "Failed to get UUID with NVML for
 * device with CUDA num: N"). Only SAMPLER_SUCCESS writes to `uuid`. NVML
 * is asked at every call; nothing is kept.
 */
GPUSAMPLER_API SamplerResult GetDeviceUuid(Sampler *sampler, int32_t cudaNum,
                                           char *uuid, uint32_t room);

/*
 * GetMemoryBytes: device `cudaNum`'s memory in bytes, from the same NVML
 * query as GetUsedMemoryPercent: `used` (which includes the memory the
 * driver reserves, so an idle GPU is not at 0) and `total`. Both are
 * written, only on SAMPLER_SUCCESS.
 *
 * Returns SAMPLER_SUCCESS, SAMPLER_UNKNOWN_CUDA_DEVICE,
 * SAMPLER_NVML_UNINITIALIZED, SAMPLER_NVML_DEVICE_NOT_FOUND or
 * SAMPLER_FAILURE (for a NULL sampler, used or total; and, with the line
 * GetUsedMemoryPercent writes, for a refused memory query or a device
 * reporting no total).
 */
GPUSAMPLER_API SamplerResult GetMemoryBytes(Sampler *sampler, int32_t cudaNum,
                                            uint64_t *used, uint64_t *total);

#ifdef __cplusplus
}
#endif

#endif /* GPUSAMPLER_H */
