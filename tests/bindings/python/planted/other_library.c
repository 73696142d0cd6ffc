/* A library that NEEDS a library outside the policy (PLANTED_HELPER builds
 * that one). */
#ifdef PLANTED_HELPER
int planted_helper(int n) { return n + 1; }
#else
int planted_helper(int n);
int planted_other(int n) { return planted_helper(n); }
#endif
