// The one line of text that some failures write to standard output.
#ifndef GPUSAMPLER_DIAGNOSTICS_H
#define GPUSAMPLER_DIAGNOSTICS_H

#if defined(__GNUC__)
#define GPUSAMPLER_PRINTF(formatIndex, firstValue) \
  __attribute__((format(printf, formatIndex, firstValue)))
#else
#define GPUSAMPLER_PRINTF(formatIndex, firstValue)
#endif

// Formats as printf does; `format` ends with the newline.
void WriteDiagnosticLine(const char *format, ...) GPUSAMPLER_PRINTF(1, 2);

#endif
