/* A host written in C99 that also includes X11's headers: their macros are
 * defined before ours. No devices are installed, so the library answers
 * from its own checks. */
#include "x11_macros.h"

#include <stdio.h>

#include "gpusampler.h"

/* Each wrong answer adds to a tally instead of ending the run, so one run counts them all; the
   exit status is 1 when there is a wrong answer or no sampler could be created. */
int main(void) {
  uint32_t gpu[4], decoder[4], gpuCount = 0, decoderCount = 0;
  float percent = 0.0f;
  /* X11 defines Status as int and Success as 0, so the tally is an int that starts at 0. */
  Status failures = Success;
  Sampler *sampler = CreateSampler();
  if (sampler == NULL) return 1;
  if (GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount) !=
      SAMPLER_UNKNOWN_CUDA_DEVICE)
    ++failures;
  if (GetMetricsBounded(sampler, 0, gpu, 4, &gpuCount, decoder, 4,
                        &decoderCount) != SAMPLER_UNKNOWN_CUDA_DEVICE)
    ++failures;
  if (GetUsedMemoryPercent(sampler, 0, &percent) != SAMPLER_UNKNOWN_CUDA_DEVICE)
    ++failures;
  /* Device 0 is just as unknown here, yet the null sampler decides the answer. */
  if (GetUsedMemoryPercent(NULL, 0, &percent) != SAMPLER_FAILURE) ++failures;
  {
    SamplerSample samples[4];
    SamplerStream gpuStream = {NULL, 0, 0, 0}, decoderStream = {NULL, 0, 0, 0};
    SamplerDiagnosticHandler handler = NULL;
    /* Starts at -1 so that a 0 found below must have been written by GetDeviceCount. */
    int32_t count = -1;
    char text[SAMPLER_UUID_ROOM];
    uint64_t used = 0, total = 0;
    gpuStream.samples = samples;
    gpuStream.room = 4;
    /* The GPU stream has room and carries the device's error, as the call does; the decoder
       stream, with no array and no room, must end with success. */
    if (GetSamplesBounded(sampler, 0, &gpuStream, &decoderStream) !=
            SAMPLER_UNKNOWN_CUDA_DEVICE ||
        gpuStream.result != SAMPLER_UNKNOWN_CUDA_DEVICE ||
        decoderStream.result != SAMPLER_SUCCESS)
      ++failures;
    if (SetDiagnosticHandler(sampler, handler, NULL) != SAMPLER_SUCCESS)
      ++failures;
    if (GetDeviceCount(sampler, &count) != SAMPLER_SUCCESS || count != 0)
      ++failures;
    if (GetDeviceBusId(sampler, 0, text, SAMPLER_BUS_ID_ROOM) !=
        SAMPLER_UNKNOWN_CUDA_DEVICE)
      ++failures;
    if (GetDeviceUuid(sampler, 0, text, sizeof text) !=
        SAMPLER_UNKNOWN_CUDA_DEVICE)
      ++failures;
    if (GetMemoryBytes(sampler, 0, &used, &total) != SAMPLER_UNKNOWN_CUDA_DEVICE)
      ++failures;
    /* Version 1.1.0 reads as 1 * 10000 + 1 * 100 + 0 = 10100. */
    if (GetLibraryVersion() < 10100u) ++failures;
  }
  DisposeSampler(sampler);
  DisposeSampler(NULL);
  if (failures != Success) fprintf(stderr, "%d unexpected results\n", failures);
  return failures == Success ? 0 : 1;
}
