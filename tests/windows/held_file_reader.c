/* A reader of a file as plain fopen opens it on Windows: shared for reading
 * and writing but not for deletion, so that nothing can be renamed over the
 * file while it is open.
 *
 *   held_file_reader loop FILE HOLD_MS STOP RESULT
 *     opens and reads FILE again and again, holding it HOLD_MS each time
 *     and then letting it go for as long, until STOP exists;
 *   held_file_reader hold FILE HELD RELEASE RESULT
 *     opens FILE, makes HELD, and holds it until RELEASE exists.
 * Either writes to RESULT how often it held FILE. A minute at most. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int Exists(const char *path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

static int Done(DWORD start) { return GetTickCount() - start > 60000; }

int main(int argc, char **argv) {
  if (argc != 6 || (strcmp(argv[1], "loop") != 0 && strcmp(argv[1], "hold") != 0)) {
    fprintf(stderr, "usage: held_file_reader loop|hold FILE ARG STOP|RELEASE RESULT\n");
    return 2;
  }
  int loop = strcmp(argv[1], "loop") == 0;
  const char *path = argv[2];
  const char *stop = argv[4];
  DWORD start = GetTickCount();
  unsigned long held = 0;
  while (!Exists(stop) && !Done(start)) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
      Sleep(1);
      continue;
    }
    char buffer[4096];
    while (fread(buffer, 1, sizeof buffer, file) > 0) {
    }
    ++held;
    if (loop) {
      Sleep((DWORD)atoi(argv[3]));
    } else {
      FILE *mark = fopen(argv[3], "wb");
      if (mark != NULL) fclose(mark);
      while (!Exists(stop) && !Done(start)) Sleep(10);
    }
    fclose(file);
    if (!loop) break;
    Sleep((DWORD)atoi(argv[3]));
  }
  FILE *result = fopen(argv[5], "wb");
  if (result == NULL) return 1;
  fprintf(result, "held %lu\n", held);
  fclose(result);
  return 0;
}
