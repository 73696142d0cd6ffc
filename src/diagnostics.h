// The one line of text that some failures write to standard output.
#ifndef GPUSAMPLER_DIAGNOSTICS_H
#define GPUSAMPLER_DIAGNOSTICS_H

#include <stdint.h>

// `format` takes the values in the order given, as %d.
void WriteDiagnosticLine(const char *format, int32_t first);
void WriteDiagnosticLine(const char *format, int32_t first, int32_t second);

#endif
