// The exported log setter.
#include "base/log.hpp"
#include "ffi/boundary.hpp"
#include "vorlit/vorlit.h"

extern "C" {

// Both pointers go straight to the logger, and the boundary keeps exceptions from reaching the C
// caller.
VORLIT_EXPORT void vorlit_set_log_callback(vorlit_log_fn callback, void* user_data) noexcept {
  vorlit::engine::ffi::ffi_boundary_void([&] { vorlit::engine::base::set_log_callback(callback, user_data); });
}

}  // extern "C"
