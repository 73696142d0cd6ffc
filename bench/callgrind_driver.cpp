// A small host for counting instructions under callgrind: makes `calls`
// steady-state calls of one case, through the library or directly.
//   gpusampler_callgrind_driver MODE CASE DEVICES CALLS
// MODE is library (GetMetrics), bounded (GetMetricsBounded), samples
// (GetSamplesBounded), each with room for the whole ring, or direct; CASE
// one of idle, 1, 16, full, memory.
// Exits 1 on a failed call, 2 if a steady-state call allocated.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "allocation_counter.h"
#include "bench_fake.h"
#include "direct_host.h"
#include "gpusampler.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: gpusampler_callgrind_driver library|bounded|samples|direct "
          "idle|1|16|full|memory DEVICES CALLS\n");
  return 64;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return Usage();
  enum class Call { kMetrics, kBounded, kSamples, kDirect } call;
  if (strcmp(argv[1], "library") == 0) {
    call = Call::kMetrics;
  } else if (strcmp(argv[1], "bounded") == 0) {
    call = Call::kBounded;
  } else if (strcmp(argv[1], "samples") == 0) {
    call = Call::kSamples;
  } else if (strcmp(argv[1], "direct") == 0) {
    call = Call::kDirect;
  } else {
    return Usage();
  }
  bool library = call != Call::kDirect;
  bool memory = strcmp(argv[2], "memory") == 0;
  uint32_t samples = 0;
  if (strcmp(argv[2], "full") == 0) {
    samples = BENCH_FAKE_RING_CAPACITY;
  } else if (!memory && strcmp(argv[2], "idle") != 0) {
    samples = static_cast<uint32_t>(atoi(argv[2]));
  }
  int devices = atoi(argv[3]);
  long calls = atol(argv[4]);
  if (devices < 1 || calls < 1) return Usage();

  bench_fake_set_device_count(devices);
  bench_fake_set_new_samples(samples);
  static uint32_t gpu[BENCH_FAKE_RING_CAPACITY];
  static uint32_t decoder[BENCH_FAKE_RING_CAPACITY];
  static SamplerSample gpuSamples[BENCH_FAKE_RING_CAPACITY];
  static SamplerSample decoderSamples[BENCH_FAKE_RING_CAPACITY];
  SamplerStream gpuStream = {gpuSamples, BENCH_FAKE_RING_CAPACITY, 0, 0};
  SamplerStream decoderStream = {decoderSamples, BENCH_FAKE_RING_CAPACITY, 0,
                                 0};
  uint32_t gpuCount = 0, decoderCount = 0;
  float percent = 0;
  int failures = 0;

  Sampler *sampler = nullptr;
  DirectDevice direct;
  if (library) {
    sampler = CreateSampler();
    if (sampler == nullptr) return 1;
    // The first calls resolve the device and prepare the streams.
    failures += GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount);
    failures += GetUsedMemoryPercent(sampler, 0, &percent);
  } else {
    if (nvmlInit_v2() != NVML_SUCCESS) return 1;
    if (!OpenDirectDevice("0000:01:00.0", direct)) return 1;
  }

  // One tight loop per case, so that the loop's own cost is the same.
  BeginCounting();
  if (library && memory) {
    for (long i = 0; i < calls; ++i)
      failures += GetUsedMemoryPercent(sampler, 0, &percent);
  } else if (call == Call::kMetrics) {
    for (long i = 0; i < calls; ++i)
      failures +=
          GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount);
  } else if (call == Call::kBounded) {
    for (long i = 0; i < calls; ++i)
      failures += GetMetricsBounded(sampler, 0, gpu, BENCH_FAKE_RING_CAPACITY,
                                    &gpuCount, decoder,
                                    BENCH_FAKE_RING_CAPACITY, &decoderCount);
  } else if (call == Call::kSamples) {
    for (long i = 0; i < calls; ++i)
      failures += GetSamplesBounded(sampler, 0, &gpuStream, &decoderStream);
    gpuCount = gpuStream.count;
    decoderCount = decoderStream.count;
  } else if (memory) {
    for (long i = 0; i < calls; ++i)
      failures += DirectGetUsedMemoryPercent(direct, &percent);
  } else {
    for (long i = 0; i < calls; ++i)
      failures +=
          DirectGetMetrics(direct, gpu, &gpuCount, decoder, &decoderCount);
  }
  int64_t allocations = EndCounting();

  if (library) DisposeSampler(sampler);
  if (failures != 0 || gpuCount != samples || decoderCount != samples) {
    fprintf(stderr, "failed calls or wrong counts\n");
    return 1;
  }
  if (allocations != 0) {
    fprintf(stderr, "%llu allocations in %ld steady-state calls\n",
            static_cast<unsigned long long>(allocations), calls);
    return 2;
  }
  return 0;
}
