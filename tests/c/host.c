/* A host written in plain C: links against libvorlit.so without Python. */
#include <stdio.h>
#include <string.h>

#include "vorlit/vorlit.h"

/* Checks that a process which has made no other library call reads a non-null, empty last error,
   that header and library agree on the ABI version, and that two error codes keep their numbers. A
   failed expectation adds to the count that decides the exit status. */
static int failures = 0;

#define EXPECT(cond)                                                 \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

int main(void) {
  const char* err = vorlit_last_error();
  EXPECT(err != NULL);
  /* Repeats the null test because EXPECT carries on after a failure. */
  EXPECT(err != NULL && strcmp(err, "") == 0);
  EXPECT(vorlit_abi_version() == VORLIT_ABI_VERSION);
  EXPECT(VORLIT_ERR_INVALID_STATE == 11 && VORLIT_ERR_WOULD_BLOCK == 5);
  if (failures == 0) printf("vorlit ABI version %u\n", (unsigned)vorlit_abi_version());
  return failures == 0 ? 0 : 1;
}
