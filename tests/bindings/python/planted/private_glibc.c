/* A library that needs a version of glibc's own, GLIBC_PRIVATE, which no
 * other system's glibc need have. */
int _nss_files_setprotoent(int stay_open);

int planted_private(void) { return _nss_files_setprotoent(0); }
