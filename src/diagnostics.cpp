#include "diagnostics.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

// Formatted on the stack, so that a failing call needs no heap. Standard
// output gets the line and its newline whole with one fwrite, which holds
// the stream's lock: lines from samplers on different threads never
// interleave, whatever the host does with its C++ streams.
void WriteDiagnosticLine(const DiagnosticSink &sink, const char *format, ...) {
  char line[160];
  va_list values;
  va_start(values, format);
  // One byte kept back for the newline.
  int formatted = vsnprintf(line, sizeof line - 1, format, values);
  va_end(values);
  if (formatted <= 0) return;
  size_t length = std::min(static_cast<size_t>(formatted), sizeof line - 2);
  if (sink.handler != nullptr) {
    sink.handler(sink.context, line);
    return;
  }
  line[length] = '\n';
  fwrite(line, 1, length + 1, stdout);
  fflush(stdout);
}
