#include "diagnostics.h"

#include <stdio.h>

#include <iostream>

namespace {

// One write of the whole line, then the flush, so that lines from samplers
// on different threads never interleave. Formatting on the stack keeps a
// failing call from needing the heap.
void WriteWholeLine(const char *line, int length) {
  if (length <= 0) return;
  std::cout.write(line, length);
  std::cout.flush();
}

}  // namespace

void WriteDiagnosticLine(const char *format, int32_t first) {
  char line[160];
  int length = snprintf(line, sizeof line, format, first);
  WriteWholeLine(line,
                 length < (int)sizeof line ? length : (int)sizeof line - 1);
}

void WriteDiagnosticLine(const char *format, int32_t first, int32_t second) {
  char line[160];
  int length = snprintf(line, sizeof line, format, first, second);
  WriteWholeLine(line,
                 length < (int)sizeof line ? length : (int)sizeof line - 1);
}
