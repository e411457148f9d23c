/* The smallest C host: loads the engine and reports its interface version. */
#include <stdio.h>

#include "vorlit/vorlit.h"

int main(void) {
  uint32_t abi = vorlit_abi_version();
  printf("vorlit engine loaded, C interface ABI version %u\n", (unsigned)abi);
  return abi == VORLIT_ABI_VERSION ? 0 : 1;
}
