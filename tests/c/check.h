/* Expectations shared by the plain C hosts. */
#ifndef VORLIT_TESTS_C_CHECK_H
#define VORLIT_TESTS_C_CHECK_H

#include <stdio.h>
#include <string.h>

/* Counts failed expectations so a host can run to its end and report them together. Both macros
   print the place and add one to the counter, and main turns a nonzero total into its exit status.
   Being static, the counter is separate in each source file that includes this header, and it is
   not atomic, so expectations belong on one thread. */
static int check_failures = 0;

/* The do/while wrapper makes the macro a single statement, so it can stand as the body of an
   unbraced if or for. */
#define EXPECT(cond)                                                                   \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond);   \
      ++check_failures;                                                                \
    }                                                                                  \
  } while (0)

/* Compares two texts, printing both on a mismatch; `what` names the case. */
#define EXPECT_STR(what, actual, expected)                                                       \
  do {                                                                                           \
    const char* a_ = (actual);                                                                   \
    const char* e_ = (expected);                                                                 \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                                     \
      fprintf(stderr, "%s:%d: %s: got \"%s\", expected \"%s\"\n", __FILE__, __LINE__, (what),     \
              a_ ? a_ : "(null)", e_);                                                           \
      ++check_failures;                                                                          \
    }                                                                                            \
  } while (0)

#endif
