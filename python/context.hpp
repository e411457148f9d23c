// `Context`: the context handle lent to a Python kernel for one open, process
// or close call.
//
// The engine resets a slot's context for the next call and frees what its
// borrowed views point at, so nothing made here may outlive the call: the
// adapter expires the object when the call returns. From then on every member
// raises, and the borrowed packets it handed out (`input`, `input_at`,
// `side_packet`) expire with it. Owned packets (`take_input`, `new_buffer`)
// are the kernel's to keep.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <vector>

#include "packet.hpp"
#include "vorlit/vorlit.h"

namespace vorlit_python {

namespace py = pybind11;

class Context {
 public:
  explicit Context(VorlitContext* handle) noexcept : handle_(handle) {}
  ~Context() { expire(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The lent handle; raises RuntimeError once the call has returned.
  VorlitContext* handle() const;
  // The lent handle, or null once the call has returned.
  VorlitContext* live_handle() const noexcept { return handle_; }

  // A borrowed Packet over `words`, expired together with this context.
  py::object lend(VorlitPacket words);

  // Ends the lending: members raise from now on and every borrowed packet
  // handed out expires. Needs the interpreter lock; idempotent.
  void expire() noexcept;

  // Lends a new handle to an expired context whose Python object nobody
  // else holds, so the adapter can use that object for the next call
  // instead of making one.
  void rearm(VorlitContext* handle) noexcept { handle_ = handle; }

 private:
  // A borrowed packet handed out during the call. The strong reference keeps
  // the Python object (and so `packet`) alive until the call returns, which
  // is what lets it be expired; it is dropped right after.
  struct Lent {
    PyObject* object;
    Packet* packet;
  };
  // Most kernels read a handful of inputs per call: those need no allocation.
  static constexpr std::size_t kInlineLent = 4;

  VorlitContext* handle_;
  std::size_t lent_count_ = 0;
  std::array<Lent, kInlineLent> lent_{};
  std::vector<Lent> lent_more_;
};

}  // namespace vorlit_python
