/* A reader of a file as plain fopen opens it on Windows: shared for reading
 * and writing but not for deletion, so that nothing can be renamed over the
 * file while it is open.
 *
 *   held_file_reader loop FILE HOLD_MS STOP RESULT
 *     opens and reads FILE again and again, holding it HOLD_MS each time
 *     and then letting it go for as long, until STOP exists;
 *   held_file_reader hold FILE HELD RELEASE RESULT
 *     opens FILE, makes HELD, and holds it until RELEASE exists;
 *   held_file_reader once FILE HOLD_MS UNUSED RESULT
 *     opens FILE (a csv report) once it exists, holds it HOLD_MS, lets it
 *     go and reads it again until it holds another interval; writes to
 *     RESULT "held N for MS ms, then M" with the two intervals.
 * The first two write to RESULT how often they held FILE. A minute at
 * most. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int Exists(const char *path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

static int Done(DWORD start) { return GetTickCount() - start > 60000; }

/* The interval of the last row of the csv report in `file`; 0 when it has
 * none. */
static unsigned long LastInterval(FILE *file) {
  char line[4096];
  unsigned long interval = 0;
  while (fgets(line, sizeof line, file) != NULL) {
    const char *comma = strchr(line, ',');
    if (comma != NULL && comma[1] >= '0' && comma[1] <= '9') {
      interval = strtoul(comma + 1, NULL, 10);
    }
  }
  return interval;
}

static int Once(const char *path, DWORD hold, const char *result_path) {
  DWORD start = GetTickCount();
  FILE *file = NULL;
  while ((file = fopen(path, "rb")) == NULL) {
    if (Done(start)) return 1;
    Sleep(1);
  }
  unsigned long held = LastInterval(file);
  DWORD held_at = GetTickCount();
  Sleep(hold);
  DWORD span = GetTickCount() - held_at;
  fclose(file);
  unsigned long then = held;
  while (then == held && !Done(start)) {
    FILE *again = fopen(path, "rb");
    if (again != NULL) {
      then = LastInterval(again);
      fclose(again);
    }
    if (then == held) Sleep(1);
  }
  FILE *result = fopen(result_path, "wb");
  if (result == NULL) return 1;
  fprintf(result, "held %lu for %lu ms, then %lu\n", held, (unsigned long)span, then);
  fclose(result);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 6 || (strcmp(argv[1], "loop") != 0 && strcmp(argv[1], "hold") != 0 &&
                    strcmp(argv[1], "once") != 0)) {
    fprintf(stderr, "usage: held_file_reader loop|hold|once FILE ARG STOP|RELEASE RESULT\n");
    return 2;
  }
  if (strcmp(argv[1], "once") == 0) return Once(argv[2], (DWORD)atoi(argv[3]), argv[5]);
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
