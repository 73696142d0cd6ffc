// The one line of text that some failures write: to standard output, or to
// the host's handler of the sampler.
#ifndef GPUSAMPLER_DIAGNOSTICS_H
#define GPUSAMPLER_DIAGNOSTICS_H

#include "gpusampler.h"

#if defined(__GNUC__)
#define GPUSAMPLER_PRINTF(formatIndex, firstValue) \
  __attribute__((format(printf, formatIndex, firstValue)))
#else
#define GPUSAMPLER_PRINTF(formatIndex, firstValue)
#endif

// Where one sampler's lines go. All zero, as the sampler is allocated, is
// standard output.
struct DiagnosticSink {
  SamplerDiagnosticHandler handler;  // null: standard output
  void *context;
};

// Formats as printf does; `format` has no newline: standard output gets one
// added, a handler gets the line without it.
void WriteDiagnosticLine(const DiagnosticSink &sink, const char *format, ...)
    GPUSAMPLER_PRINTF(2, 3);

#endif
