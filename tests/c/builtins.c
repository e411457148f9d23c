/* A plain C host and the built-in kernels: they are registered as soon as
 * the library is loaded, before the host calls anything. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "vorlit/vorlit.h"

static const char* const builtins[] = {
    "AffineKernel",      "BatchSumKernel",  "CastKernel",      "ClampKernel",     "FeedbackAddKernel",
    "FilterKernel",      "InvertKernel",    "MuxKernel",       "NormalizeKernel", "PassThroughKernel",
    "RangeSourceKernel", "ReduceKernel",    "ScaleKernel",     "SinkKernel",      "SplitKernel",
    "StringifyKernel",   "SumKernel",       "ZipKernel",       "AbiProbeKernel",
};

int main(void) {
  size_t i;
  const char* text;
  VorlitKernelRunner* runner;
  VorlitPacket out;
  int64_t value = -1;

  /* The first call into the library: the registry already lists all nineteen. */
  EXPECT(vorlit_kernel_runner_new("NoSuchKernel", 0, 0) == NULL);
  text = vorlit_last_error();
  for (i = 0; i < sizeof builtins / sizeof builtins[0]; ++i) {
    if (strstr(text, builtins[i]) == NULL) {
      fprintf(stderr, "%s missing from: %s\n", builtins[i], text);
      ++check_failures;
    }
  }

  /* And they run. */
  runner = vorlit_kernel_runner_new("RangeSourceKernel", 0, 1);
  EXPECT(runner != NULL);
  EXPECT(vorlit_kernel_runner_set_options_json(runner, "{\"count\": 2}") == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_process(runner, 5) == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_try_next(runner, 0, &out) == VORLIT_OK);
  EXPECT(vorlit_packet_as_i64(&out, &value) && value == 0 && out.timestamp == 5);
  vorlit_packet_drop(&out);
  vorlit_kernel_runner_free(runner);

  return check_failures == 0 ? 0 : 1;
}
