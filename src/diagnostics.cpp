#include "diagnostics.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

// Formatted on the stack, so that a failing call needs no heap, and written
// whole with one fwrite, which holds the stream's lock: lines from samplers
// on different threads never interleave, whatever the host does with its
// C++ streams.
void WriteDiagnosticLine(const char *format, ...) {
  char line[160];
  va_list values;
  va_start(values, format);
  int length = vsnprintf(line, sizeof line, format, values);
  va_end(values);
  if (length <= 0) return;
  fwrite(line, 1, std::min(static_cast<size_t>(length), sizeof line - 1),
         stdout);
  fflush(stdout);
}
