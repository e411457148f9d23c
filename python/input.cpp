// `Input`: sends into one graph input port without a name lookup per packet.
#include "input.hpp"

#include <pybind11/stl.h>

#include <optional>

#include "callback.hpp"
#include "module.hpp"
#include "packet.hpp"

namespace vorlit_python {

Input::~Input() {
  detail::SavedError saved;
  // One made in the parent may hold the last reference to a graph whose
  // workers did not come through the fork: freeing it would wait for them.
  if (record_->inherited()) {
    return;
  }
  vorlit_input_free(handle_);
}

namespace {

// The packet for a send; the refusal inside the graph's own wake-up comes
// first, so a refused value is never taken over.
VorlitPacket packet_for(const Input& in, const char* op, py::handle value, std::optional<int64_t> ts) {
  if (in.record()->inherited()) {
    raise_inherited(op);
  }
  refuse_inside_own_wakeup(in.record(), op);
  return to_packet(value, ts.value_or(kTsUnset));
}

}  // namespace

void register_input(py::module_& m) {
  py::class_<Input>(m, "Input", "Graph input-port handle (avoids per-packet name lookup on the hot path).")
      .def(
          "send",
          [](Input& in, py::handle value, std::optional<int64_t> ts) {
            const VorlitPacket packet = packet_for(in, "Input.send", value, ts);
            uint32_t status;
            {
              ReleasedLock released;
              status = vorlit_input_send(in.handle(), packet);
            }
            raise_for_status(static_cast<int32_t>(status), "send");
          },
          py::arg("value"), py::arg("ts") = py::none(),
          "Send a value (int, float, bool, str, bytes, ndarray or Packet) at timestamp ts. A plain value needs an "
          "explicit ts (ValueError without one); a Packet keeps its own timestamp unless ts is given. Timestamps "
          "must strictly increase per port. At the graph's max_queued_packets limit this waits, running delegated "
          "work, and raises RuntimeError when nothing can drain. An ndarray is adopted without copying and stays "
          "read-only until the engine releases it.")
      .def(
          "try_send",
          [](Input& in, py::handle value, std::optional<int64_t> ts) {
            const VorlitPacket packet = packet_for(in, "Input.try_send", value, ts);
            uint32_t status;
            {
              ReleasedLock released;
              status = vorlit_input_try_send(in.handle(), packet);
            }
            if (status == VORLIT_ERR_WOULD_BLOCK) {
              return false;
            }
            raise_for_status(static_cast<int32_t>(status), "try_send");
            return true;
          },
          py::arg("value"), py::arg("ts") = py::none(),
          "As send, but without waiting: returns False at the graph's max_queued_packets limit (the value is "
          "dropped) and True once sent.")
      .def(
          "close",
          [](Input& in) {
            if (in.record()->inherited()) {
              raise_inherited("Input.close");
            }
            refuse_inside_own_wakeup(in.record(), "Input.close");
            ReleasedLock released;
            vorlit_input_close(in.handle());
          },
          "Close this input port.");
}

}  // namespace vorlit_python
