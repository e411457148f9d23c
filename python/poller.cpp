// `Poller`: takes the packets of one graph output port.
#include "poller.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <optional>

#include "callback.hpp"
#include "module.hpp"
#include "packet.hpp"
#include "timeout.hpp"

namespace vorlit_python {

// Frees the engine handle unless the record says it was inherited through a fork, in which case
// the handle is deliberately left unfreed in this process.
Poller::~Poller() {
  detail::SavedError saved;
  // One made in the parent may hold the last reference to a graph whose
  // workers did not come through the fork: freeing it would wait for them.
  if (record_->inherited()) {
    return;
  }
  vorlit_poller_free(handle_);
}

// Both methods check for an inherited graph first, call the engine without the interpreter lock,
// turn the ordinary "no packet" statuses into None, and raise for the rest before wrapping the
// result.
void register_poller(py::module_& m) {
  py::class_<Poller>(m, "Poller",
                     "Takes the packets of one graph output port, in order. next() drives the run on the calling "
                     "thread until a packet arrives and returns None once the stream ended or the graph has "
                     "nothing left to do; try_next() never waits. Made by Graph.add_poller before start.")
      .def(
          "next",
          [](Poller& p, std::optional<double> timeout) -> py::typing::Optional<Packet> {
            if (p.record()->inherited()) {
              raise_inherited("Poller.next");
            }
            // next() can run the graph on the calling thread and wait, so it is refused in these
            // two situations before any waiting starts. try_next() does neither and has no such
            // checks.
            refuse_inside_own_wakeup(p.record(), "Poller.next");
            refuse_wait_inside_own_callback(p.record(), "Poller.next");
            const std::optional<int64_t> ms = timeout_ms(timeout);
            // Shared by all slices of the wait through the lambda's reference capture, so the
            // packet is found here whichever slice receives it.
            VorlitPacket out = empty_packet();
            // The lock is given up for one slice only and is held again when the lambda returns,
            // so wait_in_slices regains control with it between slices.
            const auto next = [&p, &out](int64_t wait_ms) {
              ReleasedLock released;
              return vorlit_poller_next_timeout(p.handle(), &out, wait_ms);
            };
            const uint32_t status = wait_in_slices(ms, next);
            // The end of the stream is a normal outcome, so it is answered before raise_for_status
            // sees the status.
            if (status == VORLIT_ERR_CLOSED) {
              return py::none();
            }
            raise_for_status(static_cast<int32_t>(status), "poller.next");
            // `out` carries a reference that the new Packet takes over and later drops, so it must
            // not be dropped here as well.
            return wrap_owned(out);
          },
          py::arg("timeout") = py::none(),
          "Next packet, waiting at most timeout seconds (None or inf: no deadline; 0 or less: no waiting beyond "
          "the first check). Returns None once the stream ended or the graph is quiescent with nothing queued "
          "here; it never waits for input only another thread could still send. Raises TimeoutError at the "
          "deadline and the run's error (KernelError for a failed kernel). With observe_timestamp_bounds, a bound "
          "arrives as an empty Packet whose timestamp is the bound.")
      .def(
          "try_next",
          [](Poller& p) -> py::typing::Optional<Packet> {
            if (p.record()->inherited()) {
              raise_inherited("Poller.try_next");
            }
            VorlitPacket out = empty_packet();
            uint32_t status;
            {
              // The inner block ends the release before the code below creates Python objects or
              // raises, both of which need the lock.
              ReleasedLock released;
              status = vorlit_poller_try_next_status(p.handle(), &out);
            }
            // Nothing queued yet and a closed stream both give None, so a caller cannot tell them
            // apart from the result alone.
            if (status == VORLIT_ERR_WOULD_BLOCK || status == VORLIT_ERR_CLOSED) {
              return py::none();
            }
            raise_for_status(static_cast<int32_t>(status), "poller.try_next");
            return wrap_owned(out);
          },
          "Non-blocking get; returns None if empty or closed, raises KernelError if the graph failed. Never waits "
          "and runs no kernel: the packet, when there is one, is the oldest one queued for this poller.");
}

}  // namespace vorlit_python
