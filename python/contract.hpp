// `Contract`: the contract handle lent to a Python kernel class for one
// get_contract call. The adapter expires the object when that call returns:
// the engine reads the contract then and the handle is gone, so every member
// raises from then on.
#pragma once

#include "vorlit/vorlit.h"

namespace vorlit_python {

class Contract {
 public:
  explicit Contract(VorlitContract* handle) noexcept : handle_(handle) {}

  // The lent handle; raises RuntimeError once the call has returned.
  VorlitContract* handle() const;

  void expire() noexcept { handle_ = nullptr; }

 private:
  VorlitContract* handle_;
};

}  // namespace vorlit_python
