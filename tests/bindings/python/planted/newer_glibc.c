/* A library that needs a newer glibc than manylinux_2_17 allows:
 * getrandom is GLIBC_2.25. */
#include <stddef.h>
#include <sys/random.h>

ssize_t planted_random(void *buffer, size_t length) {
  return getrandom(buffer, length, 0);
}
