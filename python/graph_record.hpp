// What a `Graph` shares with the `Input`s and `Poller`s made from it: the
// Python callables the engine calls back (observers and the wake-up), the
// count of threads inside calls on the graph handle, and the helpers that
// end a graph without waiting for its own run on the calling thread.
//
// Lifetime. The engine may call observers until the last handle of a running
// graph is freed, and input and poller handles keep it running after the
// graph handle went. So the callables live in one record owned jointly (a
// shared_ptr) by the Graph and every Input and Poller made from it, and go
// with the last of them; each frees its C handle before it lets go of the
// record.
//
// Threads inside. Freeing a graph handle while another thread is inside a
// call on it would be a use after free, and an init must not overlap any
// other call on the handle. Every call that passes the handle to the engine
// and can let other Python threads run meanwhile (because it releases the
// interpreter lock, or because the engine may call Python from it) enters
// the record's gate first and leaves it right after the C call returns,
// before it takes the interpreter lock back. `close` waits until nobody is
// inside; `init_from_yaml_file` holds the gate alone. Both wait with the
// interpreter lock released, so threads inside can finish Python callbacks.
//
// Lock order: the interpreter lock is never taken while `gate_mutex` is held;
// `gate_mutex` is taken with or without the interpreter lock and is held only
// for counter updates and condition waits.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "vorlit/vorlit.h"

namespace vorlit_python {

namespace py = pybind11;

// Which process made an object: 0 in the process that imported the module,
// one more in each child made by os.fork. A graph handle inherited through
// fork is dead in the child (its pool workers do not exist there, so any
// wait on it, its free included, waits for ever): objects compare the
// generation they were made in with this one before using their handles,
// and leak the handles when they differ.
std::uint64_t process_generation() noexcept;

// Raises RuntimeError for `op` on an object made in the parent process.
[[noreturn]] void raise_inherited(const char* op);

class GraphRecord {
 public:
  GraphRecord() = default;
  // Releases the callables with the interpreter lock taken on this thread;
  // leaks them when Python can no longer be entered (finalization).
  ~GraphRecord();
  GraphRecord(const GraphRecord&) = delete;
  GraphRecord& operator=(const GraphRecord&) = delete;

  struct Observer {
    py::object fn;
    const GraphRecord* record;  // the record whose list holds this entry
  };
  // Guarded by the interpreter lock. Entries are appended and never moved or
  // removed while the record lives: an entry's address is the user data of
  // its observer in the engine.
  std::list<Observer> observers;
  // Guarded by the interpreter lock. Read by the wake-up trampoline, whose
  // user data is this record; cleared by close before the engine is told.
  py::object wakeup;
  bool has_wakeup = false;

  // The gate. `enter_shared` and `enter_exclusive` need no interpreter lock;
  // callers hold none while they may wait.
  //
  // Waits while another thread holds the gate alone, unless this thread is
  // already inside (a callback reached from a call on the same graph, which
  // must not wait for the thread that waits for it).
  void enter_shared();
  // For callers holding the interpreter lock: enters when nobody holds the
  // gate alone or this thread is already inside; otherwise returns false
  // without waiting.
  bool try_enter_shared();
  void leave_shared() noexcept;
  // Waits until no other thread holds the gate alone; then, unless the
  // graph is being closed (false), holds it alone and waits until no other
  // thread is inside. New entries wait meanwhile, except those of the
  // holding thread, which count as nested.
  bool enter_exclusive();
  void leave_exclusive() noexcept;
  // Marks the graph as being closed (no exclusive entry is granted from
  // here on) and waits until a thread holding the gate alone left it.
  void begin_close();
  // Waits until nobody is inside and nobody holds the gate alone.
  void wait_until_empty();
  // As wait_until_empty, for at most `limit`; whether it became so.
  bool wait_until_empty_for(std::chrono::milliseconds limit);
  // Blocks until no thread holds the gate alone (used before retrying an
  // entry that try_enter_shared refused).
  void wait_until_shared_allowed();
  // Whether the calling thread is inside a call on this record's graph.
  bool inside_here() const noexcept;

  // The graph handle, for calls reached through an input rather than the
  // Graph (a send held at the watermark drives the run through it). Set
  // once, with the interpreter lock held, before any Input exists.
  void set_handle(VorlitGraph* handle) noexcept { handle_ = handle; }
  // Enters the gate as enter_shared does and returns the handle; returns
  // null, entering nothing, once the graph is being closed.
  VorlitGraph* enter_with_handle();

  // Whether the graph was made in a parent of this process (inherited
  // through fork): its handles must not be used or freed here.
  bool inherited() const noexcept { return generation_ != process_generation(); }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  int inside_ = 0;         // guarded by gate_mutex_
  bool exclusive_ = false; // guarded by gate_mutex_
  bool closing_ = false;   // guarded by gate_mutex_
  VorlitGraph* handle_ = nullptr;  // usable only inside the gate, until closing_
  const std::uint64_t generation_ = process_generation();
};

// Marks the calling thread as running the wake-up of `record`'s graph for
// the scope's length (the wake-up runs under that graph's wake-up lock).
class WakeupScope {
 public:
  explicit WakeupScope(const GraphRecord* record) noexcept;
  ~WakeupScope();
  WakeupScope(const WakeupScope&) = delete;
  WakeupScope& operator=(const WakeupScope&) = delete;

 private:
  const GraphRecord* previous_;
};

// Marks the calling thread as running Python code of `record`'s graph (a
// Python kernel's entry or an observer) for the scope's length. A null
// record marks nothing (a kernel driven by a KernelRunner). Nests.
class GraphCallbackScope {
 public:
  explicit GraphCallbackScope(const GraphRecord* record) noexcept;
  ~GraphCallbackScope();
  GraphCallbackScope(const GraphCallbackScope&) = delete;
  GraphCallbackScope& operator=(const GraphCallbackScope&) = delete;

  const GraphRecord* record() const noexcept { return record_; }
  const GraphCallbackScope* previous() const noexcept { return previous_; }

 private:
  const GraphRecord* record_;
  const GraphCallbackScope* previous_;
};

// Whether the calling thread runs a kernel, observer or wake-up of
// `record`'s graph (at any depth). Such a thread must not wait for that
// graph: its run, its replacement and its close all wait for the callback.
bool running_callback_of(const GraphRecord* record) noexcept;

// Marks the calling thread as building `record`'s graph (an init runs on it)
// for the scope's length: the Python kernels it creates belong to that graph.
class BuildScope {
 public:
  explicit BuildScope(const GraphRecord* record) noexcept;
  ~BuildScope();
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

 private:
  const GraphRecord* previous_;
};

// The record of the graph an init on the calling thread builds, or null.
const GraphRecord* graph_being_built() noexcept;

// Raises RuntimeError when the calling thread runs a kernel or observer of
// `record`'s graph: `op` waits for that graph's run (or for output of it),
// which cannot end while the callback that waits is part of it.
void refuse_wait_inside_own_callback(const GraphRecord* record, const char* op);

// Raises RuntimeError when the calling thread is inside the wake-up of
// `record`'s graph: `op` would take the wake-up lock that thread already
// holds, or wait for work that only the event loop it blocks would run.
void refuse_inside_own_wakeup(const GraphRecord* record, const char* op);

// Ends a graph handle: removes its wake-up, cancels the run, waits until no
// other thread is inside a call on it, then frees it (which waits for the
// run to end and joins the graph's pools). Needs no interpreter lock and
// must be called without it.
void teardown_graph(VorlitGraph* handle, GraphRecord& record) noexcept;

// The first half of teardown_graph, for a caller that waits for the rest
// itself: marks the graph as being closed, removes its wake-up and cancels
// the run. False when the gate cannot be waited on (the handle must then be
// left to the process). Must be called without the interpreter lock.
bool begin_teardown(VorlitGraph* handle, GraphRecord& record) noexcept;

// Set once a teardown on a helper thread has finished.
struct TeardownDone {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex
};

// Runs teardown_graph on a helper thread and returns at once: for a graph
// closed inside a callback of the engine, where waiting for the run would
// wait for the callback itself, and for a close that waits for the helper in
// slices so that Ctrl-C can interrupt it (the teardown then finishes on the
// helper). Throws std::system_error, having cancelled the run and left the
// handle to the process, when no thread can be started.
std::shared_ptr<TeardownDone> teardown_graph_later(VorlitGraph* handle, std::shared_ptr<GraphRecord> record);

// Waits, with the interpreter lock released, until every helper teardown
// started so far has finished. Needs the interpreter lock.
void wait_for_helper_teardowns();

// In a child made by os.fork, before anything else of the module runs: moves
// to the next process generation and forgets the helper teardowns of the
// parent, whose threads do not exist here.
void begin_process_generation_after_fork() noexcept;

}  // namespace vorlit_python
