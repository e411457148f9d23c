// Exported functions that need no graph: the last error and the ABI version.
#include "ffi/boundary.hpp"
#include "base/last_error.hpp"
#include "vorlit/vorlit.h"

extern "C" {

VORLIT_EXPORT const char* vorlit_last_error(void) noexcept { return vorlit::base::last_error::slot().c_str(); }

VORLIT_EXPORT uint32_t vorlit_abi_version(void) noexcept { return VORLIT_ABI_VERSION; }

}  // extern "C"
