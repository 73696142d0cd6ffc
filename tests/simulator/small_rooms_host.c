/* A C host linked with the library, run with the simulated driver as the
 * driver: one sampler reads GetSamplesBounded with rooms of 2 for a while,
 * a second sampler reads the same device once at the end with a room of
 * 256. The first's timestamps must rise strictly, and over the span both
 * saw they must be exactly the second's. Exits 0 when they are; prints what
 * differs otherwise. The simulated clock is stepped (GPUSAMPLER_SIM_STEP_US,
 * set by the test), so that two samples a call catch up with the driver. */
#include <stdio.h>
#include <string.h>

#include "gpusampler.h"

enum { kCalls = 400, kMost = 2 * kCalls, kWhole = 256 };

static uint64_t small[2][kMost];
static uint32_t smallCount[2];

static int Fail(const char *what, int stream) {
  printf("FAILED: %s (%s stream)\n", what, stream == 0 ? "GPU" : "decoder");
  return 1;
}

int main(void) {
  static SamplerSample whole[2][kWhole];
  SamplerStream wholeStreams[2];
  Sampler *reader = CreateSampler();
  Sampler *late = CreateSampler();
  int failures = 0;
  int call, s;
  uint32_t i;
  if (reader == NULL || late == NULL) return Fail("no sampler", 0);

  for (call = 0; call < kCalls; ++call) {
    SamplerSample samples[2][2];
    SamplerStream streams[2];
    for (s = 0; s < 2; ++s) {
      streams[s].samples = samples[s];
      streams[s].room = 2;
    }
    if (GetSamplesBounded(reader, 0, &streams[0], &streams[1]) !=
        SAMPLER_SUCCESS) {
      return Fail("a call with rooms of 2 failed", 0);
    }
    for (s = 0; s < 2; ++s) {
      if (streams[s].count > 2) return Fail("a count past the room", s);
      for (i = 0; i < streams[s].count; ++i) {
        uint64_t stamp = samples[s][i].timestampUs;
        if (smallCount[s] > 0 && stamp <= small[s][smallCount[s] - 1]) {
          return Fail("a timestamp not above the one before", s);
        }
        small[s][smallCount[s]++] = stamp;
      }
    }
  }

  for (s = 0; s < 2; ++s) {
    wholeStreams[s].samples = whole[s];
    wholeStreams[s].room = kWhole;
  }
  if (GetSamplesBounded(late, 0, &wholeStreams[0], &wholeStreams[1]) !=
      SAMPLER_SUCCESS) {
    return Fail("the call with a room of 256 failed", 0);
  }

  for (s = 0; s < 2; ++s) {
    /* The span both saw: from the late read's oldest to the small reads'
     * newest. Walk both lists through it in step. */
    uint32_t a = 0, b = 0, shared = 0;
    uint32_t lateCount = wholeStreams[s].count;
    if (lateCount == 0 || smallCount[s] == 0) {
      failures += Fail("no samples to compare", s);
      continue;
    }
    while (a < smallCount[s] && small[s][a] < whole[s][0].timestampUs) ++a;
    for (; a < smallCount[s]; ++a, ++b, ++shared) {
      if (b >= lateCount || whole[s][b].timestampUs != small[s][a]) {
        printf(
            "sample %u of the small reads, at %llu, is not the large "
            "read's sample %u\n",
            (unsigned)a, (unsigned long long)small[s][a], (unsigned)b);
        failures += Fail("the small reads differ from the large one", s);
        break;
      }
    }
    printf(
        "%s stream: %u samples in rooms of 2, %u in the room of 256, %u "
        "of them the same\n",
        s == 0 ? "GPU" : "decoder", (unsigned)smallCount[s],
        (unsigned)lateCount, (unsigned)shared);
    if (shared < 20) failures += Fail("too short a span to tell", s);
  }
  DisposeSampler(late);
  DisposeSampler(reader);
  return failures == 0 ? 0 : 1;
}
