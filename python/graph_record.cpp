#include "graph_record.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "callback.hpp"

namespace vorlit_python {

namespace {

// The records whose gate the calling thread is inside, innermost last.
thread_local std::vector<const GraphRecord*> inside_stack;
// The record whose wake-up the calling thread is running, if any.
thread_local const GraphRecord* running_wakeup = nullptr;
// The innermost kernel or observer of a graph running on this thread; each
// scope links to the one it nests in.
thread_local const GraphCallbackScope* running_callback = nullptr;
// The record of the graph an init on this thread builds, if any.
thread_local const GraphRecord* building = nullptr;

// Helper teardowns not yet finished. Process-wide and never destroyed, so a
// helper still running while the process exits finds them in place.
struct Helpers {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;  // guarded by mutex
};

// Replaced (the old one leaked) in a child made by fork, whose mutex may be
// held by a thread of the parent.
Helpers* helpers_now = new Helpers;

Helpers& helpers() { return *helpers_now; }

std::atomic<std::uint64_t> generation{0};

void pop_inside(const GraphRecord* record) noexcept {
  auto it = std::find(inside_stack.rbegin(), inside_stack.rend(), record);
  if (it != inside_stack.rend()) {
    inside_stack.erase(std::next(it).base());
  }
}

}  // namespace

std::uint64_t process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

void raise_inherited(const char* op) {
  throw std::runtime_error(std::string(op) +
                           ": this graph belongs to the parent process (it was inherited through fork) and its "
                           "threads do not exist here; build a new Graph in this process");
}

void begin_process_generation_after_fork() noexcept {
  generation.fetch_add(1, std::memory_order_relaxed);
  helpers_now = new Helpers;
}

GraphRecord::~GraphRecord() {
  if (observers.empty() && !wakeup) {
    return;
  }
  CallbackLock lock;
  if (!lock.held()) {
    // Python is gone or finalizing on another thread: the references are
    // left to the interpreter's teardown.
    for (Observer& observer : observers) {
      observer.fn.release();
    }
    wakeup.release();
    return;
  }
  observers.clear();
  wakeup = py::object();
}

bool GraphRecord::inside_here() const noexcept {
  return std::find(inside_stack.begin(), inside_stack.end(), this) != inside_stack.end();
}

void GraphRecord::enter_shared() {
  const bool nested = inside_here();
  inside_stack.push_back(this);
  std::unique_lock lock(gate_mutex_);
  if (!nested) {
    gate_changed_.wait(lock, [this] { return !exclusive_; });
  }
  ++inside_;
}

VorlitGraph* GraphRecord::enter_with_handle() {
  const bool nested = inside_here();
  {
    std::unique_lock lock(gate_mutex_);
    if (!nested) {
      gate_changed_.wait(lock, [this] { return !exclusive_; });
    }
    if (closing_ || handle_ == nullptr) {
      return nullptr;
    }
    ++inside_;
  }
  inside_stack.push_back(this);
  return handle_;
}

bool GraphRecord::try_enter_shared() {
  const bool nested = inside_here();
  {
    std::lock_guard lock(gate_mutex_);
    if (exclusive_ && !nested) {
      return false;
    }
    ++inside_;
  }
  inside_stack.push_back(this);
  return true;
}

void GraphRecord::leave_shared() noexcept {
  pop_inside(this);
  {
    std::lock_guard lock(gate_mutex_);
    --inside_;
  }
  gate_changed_.notify_all();
}

bool GraphRecord::enter_exclusive() {
  std::unique_lock lock(gate_mutex_);
  gate_changed_.wait(lock, [this] { return !exclusive_; });
  if (closing_) {
    return false;
  }
  exclusive_ = true;
  gate_changed_.wait(lock, [this] { return inside_ == 0; });
  // Calls that the init reaches on this thread (a Python kernel's
  // constructor reading the graph) pass the gate as nested ones.
  inside_stack.push_back(this);
  return true;
}

void GraphRecord::leave_exclusive() noexcept {
  pop_inside(this);
  {
    std::lock_guard lock(gate_mutex_);
    exclusive_ = false;
  }
  gate_changed_.notify_all();
}

void GraphRecord::begin_close() {
  std::unique_lock lock(gate_mutex_);
  closing_ = true;
  gate_changed_.wait(lock, [this] { return !exclusive_; });
}

void GraphRecord::wait_until_empty() {
  std::unique_lock lock(gate_mutex_);
  gate_changed_.wait(lock, [this] { return inside_ == 0 && !exclusive_; });
}

bool GraphRecord::wait_until_empty_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(gate_mutex_);
  return gate_changed_.wait_for(lock, limit, [this] { return inside_ == 0 && !exclusive_; });
}

void GraphRecord::wait_until_shared_allowed() {
  std::unique_lock lock(gate_mutex_);
  gate_changed_.wait(lock, [this] { return !exclusive_; });
}

WakeupScope::WakeupScope(const GraphRecord* record) noexcept : previous_(running_wakeup) {
  running_wakeup = record;
}

WakeupScope::~WakeupScope() { running_wakeup = previous_; }

GraphCallbackScope::GraphCallbackScope(const GraphRecord* record) noexcept
    : record_(record), previous_(running_callback) {
  running_callback = this;
}

GraphCallbackScope::~GraphCallbackScope() { running_callback = previous_; }

bool running_callback_of(const GraphRecord* record) noexcept {
  if (record == nullptr) {
    return false;
  }
  if (running_wakeup == record) {
    return true;
  }
  for (const GraphCallbackScope* scope = running_callback; scope != nullptr; scope = scope->previous()) {
    if (scope->record() == record) {
      return true;
    }
  }
  return false;
}

BuildScope::BuildScope(const GraphRecord* record) noexcept : previous_(building) { building = record; }

BuildScope::~BuildScope() { building = previous_; }

const GraphRecord* graph_being_built() noexcept { return building; }

void refuse_wait_inside_own_callback(const GraphRecord* record, const char* op) {
  if (record == nullptr) {
    return;
  }
  for (const GraphCallbackScope* scope = running_callback; scope != nullptr; scope = scope->previous()) {
    if (scope->record() == record) {
      throw std::runtime_error(std::string(op) +
                               " called from inside a kernel or observer of the same graph: the wait would wait "
                               "for the call it runs in and never end; wait from outside the graph's callbacks");
    }
  }
}

void refuse_inside_own_wakeup(const GraphRecord* record, const char* op) {
  if (record != nullptr && running_wakeup == record) {
    throw std::runtime_error(std::string(op) +
                             " called from the graph's own wake-up callback, which runs under the graph's wake-up "
                             "lock; schedule the work on the event loop instead");
  }
}

bool begin_teardown(VorlitGraph* handle, GraphRecord& record) noexcept {
  try {
    // An init already under way finishes first: nothing may overlap it.
    record.begin_close();
  } catch (...) {
    return false;
  }
  // Once this returns the wake-up is not running and never runs again.
  vorlit_graph_set_wakeup_callback(handle, nullptr, nullptr);
  // Ends the waits of threads inside, so the wait for them is short. An empty
  // handle has nothing to cancel (and would only set a last error).
  if (vorlit_graph_state(handle) != VORLIT_GRAPH_CREATED) {
    vorlit_graph_cancel(handle);
  }
  return true;
}

void teardown_graph(VorlitGraph* handle, GraphRecord& record) noexcept {
  if (!begin_teardown(handle, record)) {
    return;
  }
  try {
    record.wait_until_empty();
  } catch (...) {
    // A failed condition wait leaves no safe way to free the handle.
    return;
  }
  vorlit_graph_free(handle);
}

std::shared_ptr<TeardownDone> teardown_graph_later(VorlitGraph* handle, std::shared_ptr<GraphRecord> record) {
  Helpers& h = helpers();
  {
    std::lock_guard lock(h.mutex);
    ++h.running;
  }
  auto done = std::make_shared<TeardownDone>();
  try {
    std::thread([handle, record = std::move(record), done]() mutable {
      teardown_graph(handle, *record);
      record.reset();  // may release the callables, taking the interpreter lock
      {
        std::lock_guard lock(done->mutex);
        done->done = true;
      }
      done->changed.notify_all();
      Helpers& h = helpers();
      {
        std::lock_guard lock(h.mutex);
        --h.running;
      }
      h.done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(h.mutex);
      --h.running;
    }
    // Without a thread the handle cannot be freed safely from here: the run
    // is cancelled and the handle left to the process.
    vorlit_graph_cancel(handle);
    throw;
  }
  return done;
}

void wait_for_helper_teardowns() {
  ReleasedLock released;
  Helpers& h = helpers();
  std::unique_lock lock(h.mutex);
  h.done.wait(lock, [&h] { return h.running == 0; });
}

}  // namespace vorlit_python
