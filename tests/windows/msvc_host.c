/* A host in the MSVC ABI, linked against gpusampler.lib by lld-link, with
 * no C runtime: only gpusampler.h and kernel32. Polls the simulated
 * two-device machine; exits 0 when every answer is what it must be. */
#include "gpusampler.h"

/* The kernel32 calls are declared by hand, so each signature and its __stdcall must match the
   system's own for the link and the call to work. */
typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data,
                                              unsigned long size,
                                              unsigned long *written,
                                              void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(
    unsigned int code);

/* The compiler's mark that floating point is used. */
int _fltused;

enum { kRoom = 16, kLineRoom = 128 };
/* GetStdHandle takes an unsigned value, so -11 is cast; with Windows' 32-bit long it becomes
   4294967285. */
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

/* Filled by hand: a freestanding program has no memset to zero it with. */
typedef struct {
  /* Not NUL-terminated: only the first `length` characters count. */
  char text[kLineRoom];
  unsigned long length;
} Line;

/* Text that does not fit is dropped without a sign, so length never passes kLineRoom. */
static void Append(Line *line, const char *text) {
  while (*text != '\0' && line->length < kLineRoom) line->text[line->length++] = *text++;
}

/* Digits come out lowest first and are copied backwards: 250 is stored as 0, 5, 2 and written
   "250". The do loop runs once even for 0, which gives "0". */
static void AppendNumber(Line *line, unsigned long value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && line->length < kLineRoom) line->text[line->length++] = digits[--count];
}

/* The line break goes through Append too, so a line that is already full is written without it.
   Resetting length makes the line ready for reuse. */
static void Print(Line *line) {
  unsigned long written = 0;
  Append(line, "\r\n");
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line->text, line->length, &written, 0);
  line->length = 0;
}

/* Returns 1 for a failure and 0 otherwise, so callers add the results up. It only reports and
   never stops the run, which is why callers still guard their own loops and buffers afterwards. */
static int Check(int passed, const char *what) {
  Line line;
  if (passed) return 0;
  line.length = 0;
  Append(&line, "FAILED: ");
  Append(&line, what);
  Print(&line);
  return 1;
}

/* The calls of version 1.1, through the same import library: samples with
 * their timestamps, newer at each call, and each device's identity. */
static int CheckLaterCalls(Sampler *sampler) {
  int failures = 0;
  int32_t count = 0;
  /* Carried across all 200 calls, so samples must be in order between calls as well as within one. */
  uint64_t newest = 0;
  failures += Check(GetLibraryVersion() >= 10100, "GetLibraryVersion below 1.1.0");
  failures += Check(GetDeviceCount(sampler, &count) == SAMPLER_SUCCESS && count == 2,
                    "GetDeviceCount is not 2");
  /* Simulated time: long enough for a whole load cycle, idle phase included. */
  for (int call = 0; call < 200; ++call) {
    SamplerSample gpu[2], decoder[2];
    SamplerStream gpuStream, decoderStream;
    /* The structs start uninitialised; the buffer and its room have to be set before the call. */
    gpuStream.samples = gpu;
    gpuStream.room = 2;
    decoderStream.samples = decoder;
    decoderStream.room = 2;
    failures += Check(GetSamplesBounded(sampler, 0, &gpuStream, &decoderStream) ==
                          SAMPLER_SUCCESS,
                      "GetSamplesBounded on a simulated device");
    /* The stream has a result of its own, apart from the one the call returns. */
    failures += Check(gpuStream.result == SAMPLER_SUCCESS && gpuStream.count <= 2,
                      "GPU stream's result or count");
    /* The second bound keeps the loop inside gpu[2] even when the count check above has just
       failed. */
    for (uint32_t i = 0; i < gpuStream.count && i < 2; ++i) {
      /* Strictly newer: after a sample stamped 1000, another stamped 1000 counts as a repeat and
         fails. */
      failures += Check(gpu[i].timestampUs > newest, "a sample not newer than the last");
      failures += Check(gpu[i].value <= 100, "GPU utilization above 100");
      newest = gpu[i].timestampUs;
    }
  }
  /* Without this, 200 empty answers would pass, since the checks in the loop run only when there
     are samples. */
  failures += Check(newest > 0, "no timestamped samples");
  for (int32_t device = 0; device < count; ++device) {
    char busId[SAMPLER_BUS_ID_ROOM], uuid[SAMPLER_UUID_ROOM];
    uint64_t used = 0, total = 0;
    Line line;
    line.length = 0;
    /* Both buffers are appended to the line whether or not the calls succeed, so they need a
       terminator from the start. */
    busId[0] = '\0';
    uuid[0] = '\0';
    failures += Check(GetDeviceBusId(sampler, device, busId, sizeof busId) == SAMPLER_SUCCESS,
                      "GetDeviceBusId");
    /* Compared by character, as there is no C runtime to call; && stops at the first mismatch and
       so never reads past an early terminator. */
    failures += Check(GetDeviceUuid(sampler, device, uuid, sizeof uuid) == SAMPLER_SUCCESS &&
                          uuid[0] == 'G' && uuid[1] == 'P' && uuid[2] == 'U' && uuid[3] == '-',
                      "GetDeviceUuid");
    failures += Check(GetMemoryBytes(sampler, device, &used, &total) == SAMPLER_SUCCESS &&
                          used > 0 && used < total,
                      "GetMemoryBytes");
    Append(&line, "device ");
    AppendNumber(&line, (unsigned long)device);
    Append(&line, ": ");
    Append(&line, busId);
    Append(&line, " ");
    Append(&line, uuid);
    Print(&line);
  }
  return failures;
}

/* Returns the number of failed checks. Once the sampler exists no path leaves early, so the single
   DisposeSampler at the end is always reached. */
static int Run(void) {
  int failures = 0;
  unsigned long gpuTotal = 0;
  Sampler *sampler = CreateSampler();
  if (sampler == 0) return Check(0, "CreateSampler returned null");
  for (int round = 0; round < 3; ++round) {
    for (int32_t device = 0; device < 2; ++device) {
      uint32_t gpu[kRoom], decoder[kRoom], gpuCount = 0, decoderCount = 0;
      /* Outside the accepted range, so a call that reports success without writing a value is
         still caught below. */
      float memory = -1.0f;
      Line line;
      line.length = 0;
      failures += Check(GetMetricsBounded(sampler, device, gpu, kRoom, &gpuCount, decoder,
                                          kRoom, &decoderCount) == SAMPLER_SUCCESS,
                        "GetMetricsBounded on a simulated device");
      failures += Check(gpuCount <= kRoom && decoderCount <= kRoom, "count past the room");
      for (uint32_t i = 0; i < gpuCount && i < kRoom; ++i)
        failures += Check(gpu[i] <= 100, "GPU utilization above 100");
      failures += Check(GetUsedMemoryPercent(sampler, device, &memory) == SAMPLER_SUCCESS,
                        "GetUsedMemoryPercent on a simulated device");
      failures += Check(memory > 0.0f && memory < 100.0f, "memory share out of range");
      /* Summed over every round and device, because a single poll may rightly bring no samples. */
      gpuTotal += gpuCount;
      Append(&line, "device ");
      AppendNumber(&line, (unsigned long)device);
      Append(&line, ": ");
      AppendNumber(&line, gpuCount);
      Append(&line, " gpu, ");
      AppendNumber(&line, decoderCount);
      Append(&line, " decoder, memory ");
      /* Percent times ten is permille, and adding 0.5 rounds to the nearest: 37.46 becomes 375.1
         and prints as 375. */
      AppendNumber(&line, (unsigned long)(memory * 10.0f + 0.5f));
      Append(&line, " permille");
      Print(&line);
    }
  }
  failures += Check(gpuTotal > 0, "no GPU samples at all");
  failures += CheckLaterCalls(sampler);
  {
    float memory = 0.0f;
    /* The machine has ordinals 0 and 1, so 2 is the first one past the end. */
    failures += Check(GetUsedMemoryPercent(sampler, 2, &memory) == SAMPLER_UNKNOWN_CUDA_DEVICE,
                      "ordinal 2 not refused");
    failures += Check(GetUsedMemoryPercent(0, 0, &memory) == SAMPLER_FAILURE,
                      "null sampler not refused");
  }
  DisposeSampler(sampler);
  return failures;
}

/* The linker's default entry point for a console program. No runtime stands behind it to turn a
   return value into an exit code, so it calls ExitProcess itself, with any number of failures
   folded into 1. */
void mainCRTStartup(void) { ExitProcess(Run() == 0 ? 0 : 1); }
