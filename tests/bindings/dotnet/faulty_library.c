/* A stand-in libgpusampler.so.1 with the faults no real build may have:
 * counts above the room given, or left unwritten. The binding must refuse
 * them rather than hand the host a count past its array. */
#include <stdint.h>

/* Answers the sampler's exported calls with canned results, bent by one chosen fault. The fault
   sits in a static that faulty_gpusampler_plant sets and GetMetricsBounded reads, so it must be
   planted before the call under test and holds until replaced. Both arrays are filled to their
   room whatever the fault; only the counts and the result code vary. */
enum fault {
  FAULT_NONE,
  FAULT_GPU_COUNT_ABOVE_ROOM,
  FAULT_DECODER_COUNT_ABOVE_ROOM,
  FAULT_GPU_COUNT_UNWRITTEN,
  FAULT_GPU_COUNT_ABOVE_ROOM_ON_DECODER_FAILURE,
};

static int planted = FAULT_NONE;
/* Only its address matters: it gives CreateSampler a non-null handle with nothing to free. */
static int sampler_object;

__attribute__((visibility("default"))) void faulty_gpusampler_plant(int fault) {
  planted = fault;
}

__attribute__((visibility("default"))) void *CreateSampler(void) {
  return &sampler_object;
}

__attribute__((visibility("default"))) void DisposeSampler(void *sampler) {
  (void)sampler;
}

static void fill(uint32_t *values, uint32_t room) {
  for (uint32_t i = 0; i < room; ++i) values[i] = 50;
}

__attribute__((visibility("default"))) int GetMetricsBounded(
    void *sampler, int cuda_device, uint32_t *gpu, uint32_t gpu_room,
    uint32_t *gpu_count, uint32_t *decoder, uint32_t decoder_room,
    uint32_t *decoder_count) {
  (void)sampler;
  (void)cuda_device;
  fill(gpu, gpu_room);
  fill(decoder, decoder_room);
  switch (planted) {
    /* With a room of 4, four values are written but 5 are reported. */
    case FAULT_GPU_COUNT_ABOVE_ROOM:
      *gpu_count = gpu_room + 1;
      *decoder_count = 0;
      return 0;
    case FAULT_DECODER_COUNT_ABOVE_ROOM:
      *gpu_count = gpu_room;
      *decoder_count = decoder_room + 1000;
      return 0;
    /* The GPU count keeps whatever the caller stored there, although the call reports success. */
    case FAULT_GPU_COUNT_UNWRITTEN:
      *decoder_count = 0;
      return 0;
    /* The result is non-zero and the decoder count stays unwritten, so this reaches a caller's
       handling of the GPU count on failure. */
    case FAULT_GPU_COUNT_ABOVE_ROOM_ON_DECODER_FAILURE:
      *gpu_count = gpu_room + 7;
      return 4;
    default:
      *gpu_count = gpu_room;
      *decoder_count = decoder_room;
      return 0;
  }
}

__attribute__((visibility("default"))) int GetUsedMemoryPercent(
    void *sampler, int cuda_device, float *used_memory_percent) {
  (void)sampler;
  (void)cuda_device;
  *used_memory_percent = 50.0f;
  return 0;
}
