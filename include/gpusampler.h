/*
 * gpusampler: GPU and video-decoder utilization samples and memory use of
 * NVIDIA GPUs, addressed by CUDA device ordinal.
 *
 * Usage: CreateSampler once, poll GetMetrics / GetUsedMemoryPercent as often
 * as needed, DisposeSampler once. Calls on one sampler must not overlap;
 * different samplers may be used from different threads.
 *
 * Some failures write one line of text to standard output; nothing is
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

#ifdef __cplusplus
}
#endif

#endif /* GPUSAMPLER_H */
