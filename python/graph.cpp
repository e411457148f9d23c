// `Graph`: a graph built, run and read from Python, and the two callbacks
// through which the engine calls Python for it (wake-up and observers).
//
// Every method is one C call on the graph handle. Calls that can wait, run
// kernels or callbacks on the calling thread, or fire the wake-up release the
// interpreter lock around the C call (engine locks are only ever taken with
// the interpreter lock released, since the wake-up takes it under the
// graph's wake-up lock). Such calls, and the ones that may run Python from
// the engine while holding the lock, enter the shared record's gate, so that
// `close` never frees the handle under a thread still inside.
#include <pybind11/stl.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "callback.hpp"
#include "graph_record.hpp"
#include "input.hpp"
#include "module.hpp"
#include "numpy_bridge.hpp"
#include "packet.hpp"
#include "poller.hpp"
#include "timeout.hpp"

namespace vorlit_python {

class Graph;

// The engine's calls into Python for a graph. The wake-up's user data is the
// graph's shared record; an observer's is its entry in the record's list.
void wakeup_trampoline(void* user_data);
void observer_trampoline(void* user_data, VorlitPacket packet);

namespace {

// Every open Graph, for the exit hook. Guarded by the interpreter lock;
// leaked, so it outlives every Graph deallocated during finalization.
std::unordered_set<Graph*>& open_graphs() {
  static auto* graphs = new std::unordered_set<Graph*>;
  return *graphs;
}

}  // namespace

class Graph {
 public:
  explicit Graph(VorlitGraph* handle) : handle_(handle), record_(std::make_shared<GraphRecord>()) {
    record_->set_handle(handle);
    open_graphs().insert(this);
  }
  ~Graph() {
    detail::SavedError saved;
    try {
      close();
    } catch (...) {
      // Deallocation reports nothing; the handle went to a teardown or leaked.
    }
  }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Null once closed. Guarded by the interpreter lock.
  VorlitGraph* handle() const noexcept { return handle_; }
  // Made in a parent of this process: the handle is dead here.
  bool inherited() const noexcept { return generation_ != process_generation(); }
  // Null once closed. Guarded by the interpreter lock.
  const std::shared_ptr<GraphRecord>& record() const noexcept { return record_; }

  // Takes the handle from new calls, then tears it down: right here with the
  // interpreter lock released, or on a helper thread when called from inside
  // an engine callback (waiting there for the run to end could wait for the
  // very callback this thread runs). An interruptible close waits for the
  // teardown so that Ctrl-C ends the wait. Needs the interpreter lock.
  void close(bool interruptible = false) {
    VorlitGraph* handle = std::exchange(handle_, nullptr);
    if (handle == nullptr) {
      return;
    }
    open_graphs().erase(this);
    std::shared_ptr<GraphRecord> record = std::move(record_);
    if (inherited()) {
      // Freeing it would wait for the parent's workers, which do not exist
      // in this process: the handle is left to the process.
      return;
    }
    // From here on no wake-up reaches Python, whichever thread fires it; the
    // engine is told below. Released last, with the interpreter lock held.
    record->has_wakeup = false;
    py::object wakeup = std::move(record->wakeup);
    if (callback_depth() != 0) {
      teardown_graph_later(handle, std::move(record));
      return;
    }
    if (!interruptible) {
      ReleasedLock released;
      teardown_graph(handle, *record);
      return;
    }
    // The waits for the calls of other threads and for the run's end may be
    // long: they run in slices, with signal handlers run between them. An
    // exception they raise ends the wait; the graph is closed all the same,
    // and a helper finishes releasing it (the exit hook waits for that).
    bool begun;
    {
      ReleasedLock released;
      begun = begin_teardown(handle, *record);
    }
    if (!begun) {
      return;
    }
    const bool started = vorlit_graph_state(handle) != VORLIT_GRAPH_CREATED;
    const auto wait_slice = [&](int64_t ms) -> uint32_t {
      ReleasedLock released;
      if (!record->wait_until_empty_for(std::chrono::milliseconds(ms))) {
        return VORLIT_ERR_TIMEOUT;
      }
      return started ? vorlit_graph_wait_done_timeout(handle, ms) : static_cast<uint32_t>(VORLIT_OK);
    };
    try {
      wait_in_slices(std::nullopt, wait_slice);
    } catch (...) {
      teardown_graph_later(handle, std::move(record));
      throw;
    }
    ReleasedLock released;
    vorlit_graph_free(handle);
  }

 private:
  VorlitGraph* handle_;
  std::shared_ptr<GraphRecord> record_;
  const std::uint64_t generation_ = process_generation();
};

namespace {

constexpr int32_t kInvalidArgument = VORLIT_ERR_INVALID_ARGUMENT;

// Raises the KeyboardInterrupt a kernel run by the last call on this thread
// raised (Ctrl-C while it ran), for calls that report no status.
void raise_pending_interrupt() {
  if (py::object interrupt = take_pending_interrupt(); !interrupt.is_none()) {
    PyErr_SetRaisedException(interrupt.release().ptr());
    throw py::error_already_set();
  }
}

// One call on the graph handle by a thread inside the record's gate (every
// call that passes the handle to the engine makes one, so no call overlaps an
// init that replaces the graph, nor the close that frees it). Made with the
// interpreter lock held. A closed graph gives a null handle and enters
// nothing (the C call answers for it).
class Entry {
 public:
  Entry(const Graph& graph, const char* op) {
    if (graph.inherited()) {
      raise_inherited(op);
    }
    for (;;) {
      handle_ = graph.handle();
      if (handle_ == nullptr) {
        return;
      }
      std::shared_ptr<GraphRecord> record = graph.record();
      if (record->try_enter_shared()) {
        record_ = std::move(record);
        return;
      }
      // Another thread rebuilds the graph, which first ends the old run and
      // so waits for this thread's kernel or observer of it to return.
      if (running_callback_of(record.get())) {
        throw std::runtime_error(std::string(op) +
                                 " called from a kernel or observer of a graph that another thread is rebuilding; "
                                 "the rebuild waits for this callback to return");
      }
      // An init holds the graph alone: wait for it without the interpreter
      // lock (it may run Python kernels), then look at the graph again.
      ReleasedLock released;
      record->wait_until_shared_allowed();
    }
  }
  ~Entry() { leave(); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  VorlitGraph* handle() const noexcept { return handle_; }

  // Leaves the gate; callers that released the interpreter lock call it
  // before they take the lock back, so close never waits on a thread that
  // waits for the interpreter lock.
  void leave() noexcept {
    if (record_ && !left_) {
      left_ = true;
      record_->leave_shared();
    }
  }

 private:
  VorlitGraph* handle_ = nullptr;
  std::shared_ptr<GraphRecord> record_;  // released with the interpreter lock held
  bool left_ = false;
};

// Runs `call(handle)` inside the gate with the interpreter lock released.
template <class Call>
auto released_call(Graph& graph, const char* op, Call&& call) {
  Entry entry(graph, op);
  ReleasedLock released;
  auto result = call(entry.handle());
  entry.leave();
  return result;
}

// Runs `call(handle)` inside the gate with the interpreter lock held: calls
// that neither wait nor run kernels or callbacks.
template <class Call>
auto held_call(const Graph& graph, const char* op, Call&& call) {
  Entry entry(graph, op);
  return call(entry.handle());
}

// A timed wait on the graph (`wait(handle, ms)`), in slices that check for
// signals. Each slice enters the gate on its own, so a close between slices
// frees the graph and the next slice sees it closed.
uint32_t wait_on_graph(Graph& graph, const char* op, std::optional<int64_t> ms,
                       uint32_t (*wait)(VorlitGraph*, int64_t) noexcept) {
  return wait_in_slices(
      ms, [&](int64_t slice) { return released_call(graph, op, [&](VorlitGraph* h) { return wait(h, slice); }); });
}

// Refuses, inside the graph's own wake-up, a call that would take the
// wake-up lock again or wait for the loop the wake-up runs on.
void refuse_in_wakeup(const Graph& graph, const char* op) { refuse_inside_own_wakeup(graph.record().get(), op); }

std::unique_ptr<Graph> make_graph() {
  if (vorlit_abi_version() != VORLIT_ABI_VERSION) {
    throw std::runtime_error("vorlit: ABI version mismatch; extension module and engine library versions differ");
  }
  VorlitGraph* handle = vorlit_graph_new();
  if (handle == nullptr) {
    throw std::runtime_error(failure_text("vorlit_graph_new failed: "));
  }
  return std::make_unique<Graph>(handle);
}

// Runs an init, `init(handle)`, holding the graph alone: no other call on the
// handle overlaps it (an init on a graph already built replaces it). The
// interpreter lock is released meanwhile, since threads inside may need it
// to finish and the init runs Python kernels' constructors.
template <class Init>
void init_graph(Graph& graph, const char* op, const char* name, Init&& init) {
  if (graph.inherited()) {
    raise_inherited(op);
  }
  VorlitGraph* handle = graph.handle();
  uint32_t status;
  if (handle == nullptr) {
    status = init(nullptr);
  } else {
    std::shared_ptr<GraphRecord> record = graph.record();
    // Replacing a graph cancels it and waits for its end, and an init waits
    // until no other call on the graph runs. From inside an engine callback
    // of the graph either may wait for the very call this thread is in.
    if (record->inside_here() || running_callback_of(record.get())) {
      throw std::runtime_error(std::string(op) +
                               " cannot replace a graph from inside a kernel, observer or wake-up callback: it waits "
                               "until the running graph ended and no other call on it runs");
    }
    ReleasedLock released;
    if (record->enter_exclusive()) {
      const BuildScope building(record.get());
      status = init(handle);
      record->leave_exclusive();
    } else {
      // Closed while waiting: answer as a closed graph does.
      status = init(nullptr);
    }
  }
  raise_for_status(static_cast<int32_t>(status), name);
}

void init_from_yaml_file(Graph& graph, const std::string& path) {
  init_graph(graph, "Graph.init_from_yaml_file", "init_from_yaml_file",
             [&path](VorlitGraph* h) { return vorlit_graph_init_from_yaml_file(h, path.c_str()); });
}

void set_wakeup_callback(Graph& graph, const py::object& callback) {
  refuse_in_wakeup(graph, "Graph.set_wakeup_callback");
  const std::shared_ptr<GraphRecord> record = graph.record();
  if (callback.is_none()) {
    const uint32_t status =
        released_call(graph, "Graph.set_wakeup_callback",
                      [](VorlitGraph* h) { return vorlit_graph_set_wakeup_callback(h, nullptr, nullptr); });
    raise_for_status(static_cast<int32_t>(status), "set_wakeup_callback");
    if (record && record->has_wakeup) {
      record->has_wakeup = false;
      record->wakeup = py::object();
    }
    return;
  }
  // Stored before the engine is told: installing may fire it at once. A
  // closed graph stores nothing (the call below fails for it).
  if (record) {
    record->wakeup = callback;
    record->has_wakeup = true;
  }
  GraphRecord* user_data = record.get();
  const uint32_t status = released_call(graph, "Graph.set_wakeup_callback", [user_data](VorlitGraph* h) {
    return vorlit_graph_set_wakeup_callback(h, wakeup_trampoline, user_data);
  });
  raise_for_status(static_cast<int32_t>(status), "set_wakeup_callback");
}

// Closes every open graph, waits for the helper teardowns and closes Python
// to other threads, before the interpreter starts finalizing: afterwards
// engine threads could no longer take the interpreter lock, and one trying
// would be ended inside engine frames.
void close_all_at_exit() {
  // Each close may let other threads run (and close or drop graphs), so the
  // set is read afresh every time.
  while (!open_graphs().empty()) {
    (*open_graphs().begin())->close();
  }
  wait_for_helper_teardowns();
  close_python_entries();
}

// In a child made by os.fork, first thing: the graphs of the parent are dead
// here (their workers did not come through the fork). They are left open and
// unused rather than closed, and the exit hook no longer knows them.
void after_fork_in_child() {
  begin_process_generation_after_fork();
  reset_python_entries_after_fork();
  open_graphs().clear();
}

}  // namespace

void wakeup_trampoline(void* user_data) {
  auto* record = static_cast<GraphRecord*>(user_data);
  call_python("vorlit: wakeup callback raised an exception", [record] {
    if (!record->has_wakeup) {
      return;
    }
    // Our own reference: close may drop the stored one while this runs.
    py::object callable = record->wakeup;
    WakeupScope scope(record);
    callable();
  });
}

void observer_trampoline(void* user_data, VorlitPacket packet) {
  const auto* observer = static_cast<const GraphRecord::Observer*>(user_data);
  call_python("vorlit: observer callback raised an exception", [observer, packet] {
    const GraphCallbackScope in_graph(observer->record);
    py::object lent = py::cast(Packet::borrowing(packet));
    // The words are the engine's only for this call, whatever it does.
    struct Expire {
      py::handle packet;
      ~Expire() { packet.cast<Packet&>().expire(); }
    } expire{lent};
    observer->fn(lent);
  });
}

void register_graph(py::module_& m) {
  py::class_<Graph>(m, "Graph",
                    "A dataflow graph: built from a YAML description, started, fed through its inputs and read "
                    "through pollers and observers. Blocking calls release the interpreter lock, drive the graph's "
                    "delegated work on the calling thread and check for Ctrl-C at least every 100 ms. Call close() "
                    "(or drop the graph) to cancel the run and release its threads.")
      .def(py::init(&make_graph), "An empty graph; build it with init_from_yaml or init_from_yaml_file.")
      .def("init_from_yaml",
           [](Graph& g, const std::string& text) {
             init_graph(g, "Graph.init_from_yaml", "init_from_yaml",
                        [&text](VorlitGraph* h) { return vorlit_graph_init_from_yaml(h, text.c_str()); });
           }, py::arg("text"),
          "Build the graph from YAML text (nodes, streams, executors, limits); runs every kernel's get_contract "
          "and constructor on this thread. Raises ValueError for a description the engine refuses, with the "
          "location of the entry at fault. On a graph already built it raises RuntimeError (code 11) and the "
          "graph in place stays.")
      .def("init_from_yaml_file", &init_from_yaml_file,
           "Build the graph from a YAML file (includes resolve relative to it). On a graph already built, the new "
           "one replaces it once built: the old run is cancelled and waited for, after every other call on this "
           "graph returned; the old graph's inputs and pollers then answer as after close.", py::arg("path"))
      .def("set_side_packet",
           [](Graph& g, const std::string& name, py::handle value) {
             const VorlitPacket packet = to_packet(value, kTsUnset);
             uint32_t status;
             {
               // The replaced packet may release an adopted array in Python.
               Entry entry(g, "Graph.set_side_packet");
               status = vorlit_graph_set_side_packet(entry.handle(), name.c_str(), packet);
             }
             raise_for_status(static_cast<int32_t>(status), "set_side_packet");
           }, py::arg("name"), py::arg("value"),
          "Set the side packet name (a constant input kernels read with Context.side_packet) to a value (int, "
          "float, bool, str, bytes, ndarray or Packet), replacing an earlier one. Only before start.")
      .def(
          "add_poller",
          [](Graph& g, const std::string& port, bool observe_timestamp_bounds) {
            VorlitPoller* handle = held_call(g, "Graph.add_poller", [&](VorlitGraph* h) {
              return vorlit_graph_add_poller_ex(h, port.c_str(), observe_timestamp_bounds);
            });
            if (handle == nullptr) {
              throw py::key_error(failure_text("add_poller failed: "));
            }
            return std::make_unique<Poller>(handle, g.record());
          },
          py::arg("port"), py::arg("observe_timestamp_bounds") = false,
          "An unbounded poller on the output port; only before start.")
      .def(
          "observe",
          [](Graph& g, const std::string& port, const py::function& fn, bool observe_timestamp_bounds) {
            const uint32_t status = held_call(g, "Graph.observe", [&](VorlitGraph* h) {
              const std::shared_ptr<GraphRecord>& record = g.record();
              void* user_data = nullptr;
              if (record) {
                record->observers.push_back({fn, record.get()});
                user_data = &record->observers.back();
              }
              return vorlit_graph_observe_ex(h, port.c_str(), observe_timestamp_bounds, observer_trampoline,
                                             user_data);
            });
            raise_for_status(static_cast<int32_t>(status), "observe");
          },
          py::arg("port"), py::arg("fn"), py::arg("observe_timestamp_bounds") = false,
          "Call fn(packet) for every packet delivered on the output port, from now on (before or during a run), "
          "on the delivering thread: a pool worker, or a thread inside a send, wait or pump. Several calls may run "
          "at once. The packet is lent for the call only: read what you need during it (afterwards its members "
          "raise RuntimeError). An exception goes to sys.unraisablehook and the run goes on. Observers cannot be "
          "removed; they stay referenced until the graph and its inputs and pollers are gone.")
      .def("start",
           [](Graph& g) {
             refuse_in_wakeup(g, "Graph.start");
             const uint32_t status = released_call(g, "Graph.start", [](VorlitGraph* h) { return vorlit_graph_start(h); });
             raise_for_status(static_cast<int32_t>(status), "start");
           },
          "Open every kernel on this thread, then run the graph: pool workers start and source nodes are "
          "scheduled. Raises ValueError for a required side packet not set and KernelError when a kernel's open "
          "fails; the graph then stays built and start may be retried.")
      .def("reset",
           [](Graph& g) {
             refuse_in_wakeup(g, "Graph.reset");
             const uint32_t status = released_call(g, "Graph.reset", [](VorlitGraph* h) { return vorlit_graph_reset(h); });
             raise_for_status(static_cast<int32_t>(status), "reset");
           },
          "Bring a graph whose run ended (after wait_done) back to its built state for another run, with the "
          "same kernels and threads; queues, counters and statistics are cleared, side packets stay. Raises "
          "RuntimeError while the run has not ended.")
      .def("input",
           [](Graph& g, const std::string& port) {
             VorlitInput* handle =
                 held_call(g, "Graph.input", [&port](VorlitGraph* h) { return vorlit_graph_input(h, port.c_str()); });
             if (handle == nullptr) {
               throw py::key_error(failure_text("graph.input failed: "));
             }
             return std::make_unique<Input>(handle, g.record());
           }, py::arg("port"),
          "The Input handle of the graph input port of this name, for sending without a name lookup per packet. "
          "Raises KeyError for an unknown port.")
      .def("close_input",
           [](Graph& g, const std::string& port) {
             refuse_in_wakeup(g, "Graph.close_input");
             const uint32_t status =
                 released_call(g, "Graph.close_input",
                               [&port](VorlitGraph* h) { return vorlit_graph_close_input(h, port.c_str()); });
             raise_for_status(static_cast<int32_t>(status), "close_input");
           }, py::arg("port"),
          "Close the graph input port of this name; when it was the last open one the run starts draining. "
          "Raises KeyError for an unknown port.")
      .def("close_all_inputs",
           [](Graph& g) {
             refuse_in_wakeup(g, "Graph.close_all_inputs");
             released_call(g, "Graph.close_all_inputs", [](VorlitGraph* h) {
               vorlit_graph_close_all_inputs(h);
               return 0;
             });
           },
          "Close every graph input port, so the run drains: queued packets are processed, nodes close and the "
          "run ends.")
      .def("cancel",
           [](Graph& g) {
             refuse_in_wakeup(g, "Graph.cancel");
             released_call(g, "Graph.cancel", [](VorlitGraph* h) {
               vorlit_graph_cancel(h);
               return 0;
             });
           },
          "Cancel the run: queued input is not processed, waits and held sends end, every kernel closes with "
          "CLOSE_CANCELLED and wait_done raises RuntimeError (code 7).")
      .def("pause",
           [](Graph& g) {
             released_call(g, "Graph.pause", [](VorlitGraph* h) {
               vorlit_graph_pause(h);
               return 0;
             });
           },
          "Stop dispatching new kernel calls (calls under way finish) until resume().")
      .def("resume",
           [](Graph& g) {
             refuse_in_wakeup(g, "Graph.resume");
             released_call(g, "Graph.resume", [](VorlitGraph* h) {
               vorlit_graph_resume(h);
               return 0;
             });
           },
          "Dispatch kernel calls again after pause().")
      .def(
          "wait_done",
          [](Graph& g, std::optional<double> timeout) {
            refuse_in_wakeup(g, "Graph.wait_done");
            refuse_wait_inside_own_callback(g.record().get(), "Graph.wait_done");
            const std::optional<int64_t> ms = timeout_ms(timeout);
            const uint32_t status = wait_on_graph(g, "Graph.wait_done", ms, vorlit_graph_wait_done_timeout);
            raise_for_status(static_cast<int32_t>(status), "wait_done");
          },
          py::arg("timeout") = py::none(),
          "Drive the run on this thread until every node closed, at most timeout seconds (None or inf: no "
          "deadline). Raises the run's error (KernelError for a failed kernel), RuntimeError when cancelled or "
          "while an input is still open on an idle graph, TimeoutError at the deadline.")
      .def(
          "wait_until_idle",
          [](Graph& g, std::optional<double> timeout) {
            refuse_in_wakeup(g, "Graph.wait_until_idle");
            refuse_wait_inside_own_callback(g.record().get(), "Graph.wait_until_idle");
            const std::optional<int64_t> ms = timeout_ms(timeout);
            const uint32_t status =
                wait_on_graph(g, "Graph.wait_until_idle", ms, vorlit_graph_wait_until_idle_timeout);
            raise_for_status(static_cast<int32_t>(status), "wait_until_idle");
          },
          py::arg("timeout") = py::none(),
          "Drive the run on this thread until nothing is queued, running or held, at most timeout seconds (None "
          "or inf: no deadline). Raises the run's error, TimeoutError at the deadline.")
      .def("pump_step",
           [](Graph& g) {
             refuse_in_wakeup(g, "Graph.pump_step");
             const bool stepped =
                 released_call(g, "Graph.pump_step", [](VorlitGraph* h) { return vorlit_graph_pump_step(h); });
             raise_pending_interrupt();
             return stepped;
           },
          "Run at most one queued task of a delegating executor on this thread, or else try to close finished "
          "nodes; returns whether that made progress. A KeyboardInterrupt raised inside the kernel it ran is "
          "raised here.")
      .def(
          "pump_steps",
          [](Graph& g, uint64_t max_steps) {
            refuse_in_wakeup(g, "Graph.pump_steps");
            // Step by step, so that signal handlers run at least every slice
            // however many steps are asked for.
            uint64_t steps = 0;
            for (;;) {
              const bool more = released_call(g, "Graph.pump_steps", [&steps, max_steps](VorlitGraph* h) {
                const auto slice_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSignalCheckMs);
                while (steps < max_steps) {
                  if (!vorlit_graph_pump_step(h)) {
                    return false;
                  }
                  ++steps;
                  if (std::chrono::steady_clock::now() >= slice_end) {
                    return true;
                  }
                }
                return false;
              });
              raise_pending_interrupt();
              if (!more) {
                return steps;
              }
              if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
              }
            }
          },
          py::arg("max_steps"),
          "Run pump steps until max_steps of them made progress or one made none; returns how many did. Signal "
          "handlers run at least every 100 ms, and a KeyboardInterrupt raised inside a kernel it ran is raised "
          "here.")
      .def("set_wakeup_callback", &set_wakeup_callback, py::arg("callback"),
           "Install callback() (None removes it) to learn that the graph may need pumping: delegated work was "
           "queued, or the run was cancelled, failed or ended. It is called at most once per arming (a pump step "
           "that finds nothing to do re-arms it), on whichever engine or host thread notices, while the engine "
           "holds the graph's wake-up lock. So keep it short and thread-safe and only hand the work to your event "
           "loop (e.g. loop.call_soon_threadsafe(pump)); pumping, waiting, sending, starting, cancelling or "
           "installing a callback on this graph from inside it would deadlock, and raises RuntimeError instead. "
           "Exceptions go to sys.unraisablehook.")
      .def(
          "new_buffer",
          [](Graph&, const std::vector<int64_t>& shape, const py::object& dtype) {
            return new_buffer_pair(shape, dtype);
          },
          py::arg("shape"), py::arg("dtype"),
          "A new zero-filled engine buffer: (Packet, writable ndarray over its memory). Fill the array, then send "
          "the packet; the array turns read-only once the packet is sent.")
      .def_property_readonly("state",
                             [](const Graph& g) {
                               return held_call(g, "Graph.state",
                                                [](VorlitGraph* h) { return vorlit_graph_state(h); });
                             },
          "The run's state as a number: 0 created, 1 initialized, 2 running, 3 draining, 4 terminated.")
      .def(
          "to_dot_view",
          [](const Graph& g, int32_t view) {
            std::string text = held_call(
                g, "Graph.to_dot_view", [view](VorlitGraph* h) { return std::string(vorlit_graph_to_dot_view(h, view)); });
            if (text.empty()) {
              raise_for_status(kInvalidArgument, "to_dot_view");
            }
            return text;
          },
          py::arg("view"),
          "A DOT drawing of the running graph: view 0 topology, 1 compact, 2 diagnostics (queue pressure, "
          "blocked and failing nodes). Raises ValueError for another view.")
      .def("to_chrome_trace",
           [](const Graph& g) {
             std::string text = held_call(g, "Graph.to_chrome_trace",
                                          [](VorlitGraph* h) { return std::string(vorlit_graph_to_chrome_trace(h)); });
             if (text.empty()) {
               raise_for_status(kInvalidArgument, "to_chrome_trace");
             }
             return text;
           },
          "The kernel calls recorded in the trace ring (trace_capacity above 0) as chrome-trace JSON, for "
          "chrome://tracing or Perfetto.")
      .def("last_error",
           [](const Graph& g) {
             return held_call(g, "Graph.last_error",
                              [](VorlitGraph* h) { return std::string(vorlit_graph_last_error(h)); });
           },
          "The run's first error as text (\"\" when there is none).")
      .def("dropped_count",
           [](const Graph& g, const std::string& stream) {
             return held_call(g, "Graph.dropped_count",
                              [&stream](VorlitGraph* h) { return vorlit_graph_dropped_count(h, stream.c_str()); });
           }, py::arg("stream"),
          "The number of packets dropped on this stream by its queue limits and poller overflow policies.")
      .def("counter_value",
           [](const Graph& g, const std::string& name) {
             return held_call(g, "Graph.counter_value",
                              [&name](VorlitGraph* h) { return vorlit_graph_counter_value(h, name.c_str()); });
           }, py::arg("name"),
          "The value of the named counter that kernels add to with Context.counter_add (0 when none has).")
      .def("close",
           [](Graph& g) {
             if (g.inherited()) {
               raise_inherited("Graph.close");
             }
             g.close(true);
           },
           "Cancel the run, wait for it to end and release the graph; later calls act as on a closed graph and "
           "inputs and pollers answer as after the end of the run. Calls running on other threads end first. "
           "Called from inside a kernel, observer or wake-up, it returns at once and the release finishes on a "
           "helper thread. Signal handlers run at least every 100 ms while it waits: Ctrl-C ends the wait with "
           "KeyboardInterrupt, the graph being closed all the same (its release finishes on a helper thread).");

  py::module_::import("atexit").attr("register")(py::cpp_function(&close_all_at_exit));
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                         py::cpp_function(&after_fork_in_child));
}

}  // namespace vorlit_python
