// `Input`: sends into one graph input port without a name lookup per packet.
#include "input.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "callback.hpp"
#include "module.hpp"
#include "packet.hpp"
#include "timeout.hpp"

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

// Sends `packet` (owned; given back whatever happens) and returns the C
// status. A send held at the graph's queue limit may wait for as long as the
// graph runs: this thread waits for room in slices of at most
// kSignalCheckMs, as the blocking send would wait (running delegated work,
// waiting for a consumer thread), and takes the interpreter lock back
// between them to run the pending signal handlers. Once there is room, the
// blocking send takes the packet (it waits again only when another sender
// took the room meanwhile). The packet is never referenced twice while sent:
// a kernel downstream may still work on it in place. Needs the interpreter
// lock.
uint32_t send_held(const Input& in, VorlitPacket packet) {
  // Gives the packet back (with the interpreter lock held) when the send
  // does not take it.
  struct Held {
    VorlitPacket packet;
    ~Held() { vorlit_packet_drop(&packet); }
  } held{packet};
  for (;;) {
    uint32_t status;
    {
      ReleasedLock released;
      status = vorlit_input_wait_room(in.handle(), kSignalCheckMs);
      if (status == VORLIT_OK) {
        return vorlit_input_send(in.handle(), std::exchange(held.packet, empty_packet()));
      }
    }
    if (status != VORLIT_ERR_TIMEOUT) {
      return status;  // what the send would answer; its text is the last error
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

}  // namespace

void register_input(py::module_& m) {
  py::class_<Input>(m, "Input",
                    "Graph input-port handle (avoids per-packet name lookup on the hot path). Made by "
                    "Graph.input(port); it keeps answering after the graph closed (sends then raise RuntimeError "
                    "with code 8).")
      .def(
          "send",
          [](Input& in, py::handle value, std::optional<int64_t> ts) {
            const uint32_t status = send_held(in, packet_for(in, "Input.send", value, ts));
            raise_for_status(static_cast<int32_t>(status), "send");
          },
          py::arg("value"), py::arg("ts") = py::none(),
          "Send a value (int, float, bool, str, bytes, ndarray or Packet) at timestamp ts. A plain value needs an "
          "explicit ts (ValueError without one); a Packet keeps its own timestamp unless ts is given. Timestamps "
          "must strictly increase per port. At the graph's max_queued_packets limit this waits, running delegated "
          "work or for another thread receiving from the pollers, and raises RuntimeError only when no one but this "
          "thread could make room. An ndarray is adopted without copying and stays "
          "read-only until the engine releases it. Signal handlers run at least every 100 ms while it waits, so "
          "Ctrl-C ends a held send with KeyboardInterrupt (the value is then not sent).")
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
          "Close this input port (later closes do nothing). When it was the graph's last open input, the running "
          "graph starts draining: queued packets are processed, nodes close and the run ends.");
}

}  // namespace vorlit_python
