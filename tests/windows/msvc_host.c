/* A host in the MSVC ABI, linked against gpusampler.lib by lld-link, with
 * no C runtime: only gpusampler.h and kernel32. Polls the simulated
 * two-device machine; exits 0 when every answer is what it must be. */
#include "gpusampler.h"

/* Declared by hand with the kernel32 signatures, since the program includes no windows.h;
   __stdcall and the argument types must match the real exports. */
typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data,
                                              unsigned long size,
                                              unsigned long *written,
                                              void *overlapped);
/* noreturn matters because mainCRTStartup has no C runtime beneath it to return to. */
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(
    unsigned int code);

/* The compiler's mark that floating point is used. */
int _fltused;

enum { kRoom = 16, kLineRoom = 128 };
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

/* Filled by hand: a freestanding program has no memset to zero it with. */
typedef struct {
  /* Not null-terminated: length alone says how much of text is valid, so it must be set to 0
     before the first Append. */
  char text[kLineRoom];
  unsigned long length;
} Line;

/* Text past kLineRoom characters is dropped silently, so a long message is cut short and never
   overruns the buffer. */
static void Append(Line *line, const char *text) {
  while (*text != '\0' && line->length < kLineRoom) line->text[line->length++] = *text++;
}

/* Digits come out lowest first and are then copied backwards: 407 is stored as 7, 0, 4 and
   appended as "407". The do-while makes 0 print as "0". */
static void AppendNumber(Line *line, unsigned long value) {
  /* unsigned long has 32 bits in this ABI, so at most ten digits are stored. */
  char digits[20];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && line->length < kLineRoom) line->text[line->length++] = digits[--count];
}

/* Ends the line, writes it in one call and empties it, so the caller can fill the same Line again. */
static void Print(Line *line) {
  unsigned long written = 0;
  Append(line, "\r\n");
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line->text, line->length, &written, 0);
  line->length = 0;
}

/* Gives 0 or 1 so that callers can add the results up. A failure is printed and the run goes on. */
static int Check(int passed, const char *what) {
  Line line;
  if (passed) return 0;
  line.length = 0;
  Append(&line, "FAILED: ");
  Append(&line, what);
  Print(&line);
  return 1;
}

static int Run(void) {
  int failures = 0;
  unsigned long gpuTotal = 0;
  Sampler *sampler = CreateSampler();
  if (sampler == 0) return Check(0, "CreateSampler returned null");
  for (int round = 0; round < 3; ++round) {
    for (int32_t device = 0; device < 2; ++device) {
      uint32_t gpu[kRoom], decoder[kRoom], gpuCount = 0, decoderCount = 0;
      /* Starts outside the accepted range, so a call that reports success without writing a value
         fails the range check below. */
      float memory = -1.0f;
      Line line;
      line.length = 0;
      failures += Check(GetMetricsBounded(sampler, device, gpu, kRoom, &gpuCount, decoder,
                                          kRoom, &decoderCount) == SAMPLER_SUCCESS,
                        "GetMetricsBounded on a simulated device");
      failures += Check(gpuCount <= kRoom && decoderCount <= kRoom, "count past the room");
      /* The second bound is needed because a failed count check does not stop the round; without
         it a count of 20 would read past the 16 entries. */
      for (uint32_t i = 0; i < gpuCount && i < kRoom; ++i)
        failures += Check(gpu[i] <= 100, "GPU utilization above 100");
      failures += Check(GetUsedMemoryPercent(sampler, device, &memory) == SAMPLER_SUCCESS,
                        "GetUsedMemoryPercent on a simulated device");
      failures += Check(memory > 0.0f && memory < 100.0f, "memory share out of range");
      gpuTotal += gpuCount;
      Append(&line, "device ");
      AppendNumber(&line, (unsigned long)device);
      Append(&line, ": ");
      AppendNumber(&line, gpuCount);
      Append(&line, " gpu, ");
      AppendNumber(&line, decoderCount);
      Append(&line, " decoder, memory ");
      /* Tenths of a percent, rounded by adding a half before the cast cuts the fraction: 45.67
         becomes 457.2 and prints as 457. */
      AppendNumber(&line, (unsigned long)(memory * 10.0f + 0.5f));
      Append(&line, " permille");
      Print(&line);
    }
  }
  /* One poll may bring no samples, so only the total over all rounds and devices has to be above
     zero. */
  failures += Check(gpuTotal > 0, "no GPU samples at all");
  {
    float memory = 0.0f;
    failures += Check(GetUsedMemoryPercent(sampler, 2, &memory) == SAMPLER_UNKNOWN_CUDA_DEVICE,
                      "ordinal 2 not refused");
    failures += Check(GetUsedMemoryPercent(0, 0, &memory) == SAMPLER_FAILURE,
                      "null sampler not refused");
  }
  DisposeSampler(sampler);
  return failures;
}

/* The linker's default entry point for a console program. The failure count is folded to 0 or 1
   for the exit code. */
void mainCRTStartup(void) { ExitProcess(Run() == 0 ? 0 : 1); }
