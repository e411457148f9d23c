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

// The longest a send held at the watermark goes without looking for a
// pending signal (Ctrl-C).
constexpr auto kSignalSlice = std::chrono::milliseconds(kSignalCheckMs);
// Pauses between attempts of a held send on a graph that is busy elsewhere
// (pool workers draining it): short at first, since room usually comes
// within a task, and growing so that a long hold costs little.
constexpr auto kFirstPause = std::chrono::microseconds(20);
constexpr auto kLongestPause = std::chrono::milliseconds(1);

// Sends `packet` (owned; given back whatever happens) and returns the C
// status. The engine's blocking send may wait at the graph's queue limit for
// as long as the graph runs, and there is no timed form of it; so on a graph
// with a limit a send first looks at the room left. With room, the blocking
// send takes the packet (it waits only when other senders took the room
// meanwhile). Without, this thread waits for room in slices, taking the
// interpreter lock back between them to run the pending signal handlers:
// meanwhile it drives the graph's delegated work as the blocking send would,
// and once the graph is quiet with no room it lets the blocking send answer
// for a graph that cannot drain. The packet is never referenced twice while
// sent: a kernel downstream may then still work on it in place. Needs the
// interpreter lock.
uint32_t send_held(const Input& in, VorlitPacket packet) {
  GraphRecord* record = in.record();
  const uint64_t limit = record->queue_limit;
  if (limit == 0 || limit == GraphRecord::kUnknownLimit) {
    // No limit to wait at (or none known: the test of held sends guards
    // the reading of it).
    ReleasedLock released;
    return vorlit_input_send(in.handle(), packet);
  }
  // Gives the packet back (with the interpreter lock held) if a signal
  // handler's exception ends the send.
  struct Held {
    VorlitPacket packet;
    ~Held() { vorlit_packet_drop(&packet); }
  } held{packet};
  const auto send = [&] { return vorlit_input_send(in.handle(), std::exchange(held.packet, empty_packet())); };
  auto pause = kFirstPause;
  for (;;) {
    {
      ReleasedLock released;
      const auto slice_end = std::chrono::steady_clock::now() + kSignalSlice;
      VorlitGraph* graph = record->enter_with_handle();
      if (graph == nullptr) {
        return send();  // closed: answered at once
      }
      struct Leave {
        GraphRecord* record;
        ~Leave() { record->leave_shared(); }
      } leave{record};
      do {
        if (vorlit_graph_total_queued(graph) < limit) {
          return send();
        }
        if (vorlit_graph_pump_step(graph)) {
          pause = kFirstPause;
          continue;
        }
        if (vorlit_graph_wait_until_idle_timeout(graph, 0) == VORLIT_OK) {
          return send();  // nothing runs that could make room: the engine decides
        }
        // An empty packet passes every check a send makes before the limit's
        // but the timestamp's (status 1): anything else (the input closed,
        // the run cancelled, failed or ended) the send answers at once.
        if (vorlit_input_try_send(in.handle(), empty_packet()) != VORLIT_ERR_INVALID_ARGUMENT) {
          return send();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, kLongestPause);
      } while (std::chrono::steady_clock::now() < slice_end);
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
          "work, and raises RuntimeError when nothing can drain. An ndarray is adopted without copying and stays "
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
