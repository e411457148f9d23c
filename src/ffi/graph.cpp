// Exported graph handle and lifecycle functions.
//
// Each function checks its arguments and the handle in its own order, then
// calls one operation of the running graph. None of them takes a lock of its
// own, so every packet or handle they release is released with no lock of
// this layer held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/last_error.hpp"
#include "ffi/boundary.hpp"
#include "ffi/handles.hpp"
#include "ffi/packet.hpp"
#include "yaml/value.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine::ffi {

std::optional<std::chrono::steady_clock::time_point> wait_deadline(std::int64_t timeout_ms) noexcept {
  const auto deadline = deadline_after_ms(timeout_ms);
  // A deadline that saturated at the clock's end never arrives: wait without
  // one rather than compute with the clock's last instant.
  if (deadline == std::chrono::steady_clock::time_point::max()) return std::nullopt;
  return deadline;
}

namespace {

// True when the calling thread is a worker of one of the graph's pools: a
// wait there would wait for the task the thread itself is running.
bool on_own_worker(graph::GraphInner& inner) noexcept {
  for (Executor& ex : inner.executors()) {
    if (ThreadPool* pool = ex.pool(); pool != nullptr && pool->is_own_worker()) return true;
  }
  return false;
}

}  // namespace

void retire_graph(graph::Graph old) noexcept {
  try {
    // Input handles kept past the free see their stream closed, whatever
    // state the run was in.
    old.inner().retired.store(true, std::memory_order_release);
    old.cancel();
    if (!on_own_worker(old.inner())) (void)old.wait_done();
  } catch (...) {
    // Freeing reports nothing; the graph is released below all the same.
  }
  // Dropping the handle stops the pools: joined, or detached for the
  // calling worker, which ends the graph once its task returns.
}

}  // namespace vorlit::inline engine::ffi

namespace {

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;
using graph::Graph;
using graph::GraphState;

Status null_handle() { return unexpected(Error::invalid_argument("graph handle is null")); }

Status wait_status(Graph* g, std::optional<std::int64_t> timeout_ms, bool done) {
  if (g == nullptr) return not_initialized();
  graph::GraphInner::Deadline deadline;
  if (timeout_ms) deadline = wait_deadline(*timeout_ms);
  return done ? g->inner().wait_done(deadline) : g->inner().wait_until_idle(deadline);
}

}  // namespace

namespace vorlit::inline engine::ffi {

graph::Graph* graph_or_message(VorlitGraph* g) {
  if (g == nullptr) {
    set_message("graph handle is null");
    return nullptr;
  }
  if (!g->rep) {
    set_message("graph not yet initialized");
    return nullptr;
  }
  return &*g->rep;
}

Status not_initialized() { return unexpected(Error::invalid_state("graph not yet initialized")); }

}  // namespace vorlit::inline engine::ffi

extern "C" {

VORLIT_EXPORT VorlitGraph* vorlit_graph_new(void) noexcept {
  return ffi_boundary<VorlitGraph*>(nullptr, []() -> VorlitGraph* {
    base::last_error::set("");
    return new VorlitGraph{};
  });
}

VORLIT_EXPORT void vorlit_graph_free(VorlitGraph* g) noexcept {
  if (g == nullptr) return;
  ffi_boundary_void([&] {
    if (g->rep) {
      std::optional<Graph> held = std::exchange(g->rep, std::nullopt);
      retire_graph(std::move(*held));
    }
  });
  delete g;
}

VORLIT_EXPORT uint32_t vorlit_graph_init_from_yaml(VorlitGraph* g, const char* yaml) noexcept {
  return ffi_status([&]() -> Status {
    if (g == nullptr) return null_handle();
    if (g->rep) return unexpected(Error::invalid_state("graph already initialized"));
    const std::optional<std::string_view> text = cstr_arg(yaml);
    if (!text) {
      // Text that is there but not UTF-8 gets the reader's position of the
      // first bad byte, as a file does.
      if (yaml != nullptr) {
        if (Result<yaml::Value> read = yaml::parse(yaml); !read) {
          return unexpected(
              Error::invalid_argument(fmt::format("yaml is empty or not UTF-8: {}", read.error().message())));
        }
      }
      return unexpected(Error::invalid_argument("yaml is empty or not UTF-8"));
    }
    Result<Graph> built = Graph::from_yaml(*text);
    if (!built) return unexpected(std::move(built).error());
    g->rep.emplace(std::move(*built));
    return {};
  });
}

VORLIT_EXPORT uint32_t vorlit_graph_init_from_yaml_file(VorlitGraph* g, const char* path) noexcept {
  return ffi_status([&]() -> Status {
    if (g == nullptr) return null_handle();
    const std::optional<std::string_view> p = cstr_arg(path);
    if (!p) return unexpected(Error::invalid_argument("path is null"));
    // The new graph is built before the old one is touched, so a failure
    // leaves the handle exactly as it was.
    Result<Graph> built = Graph::from_yaml_file(*p);
    if (!built) return unexpected(std::move(built).error());
    if (g->rep) {
      std::optional<Graph> old = std::exchange(g->rep, std::nullopt);
      retire_graph(std::move(*old));
    }
    g->rep.emplace(std::move(*built));
    return {};
  });
}

VORLIT_EXPORT uint32_t vorlit_graph_start(VorlitGraph* g) noexcept {
  return ffi_status([&]() -> Status {
    Graph* graph = graph_of(g);
    if (graph == nullptr) return not_initialized();
    return graph->start();
  });
}

VORLIT_EXPORT void vorlit_graph_pause(VorlitGraph* g) noexcept {
  if (Graph* graph = graph_of(g)) graph->pause();
}

VORLIT_EXPORT void vorlit_graph_resume(VorlitGraph* g) noexcept {
  ffi_boundary_void([&] {
    if (Graph* graph = graph_of(g)) graph->resume();
  });
}

VORLIT_EXPORT void vorlit_graph_cancel(VorlitGraph* g) noexcept {
  ffi_boundary_void([&] {
    Graph* graph = graph_of(g);
    if (graph == nullptr) {
      (void)status_from_error(not_initialized().error());
      return;
    }
    graph->cancel();
  });
}

VORLIT_EXPORT uint32_t vorlit_graph_reset(VorlitGraph* g) noexcept {
  return ffi_status([&]() -> Status {
    Graph* graph = graph_of(g);
    if (graph == nullptr) return not_initialized();
    return graph->reset();
  });
}

VORLIT_EXPORT bool vorlit_graph_pump_step(VorlitGraph* g) noexcept {
  return ffi_boundary<bool>(false, [&] {
    Graph* graph = graph_or_message(g);
    return graph != nullptr && graph->pump_step();
  });
}

VORLIT_EXPORT size_t vorlit_graph_pump_steps(VorlitGraph* g, size_t max) noexcept {
  return ffi_boundary<size_t>(0, [&]() -> size_t {
    Graph* graph = graph_or_message(g);
    if (graph == nullptr) return 0;
    return graph->pump_steps(max);
  });
}

VORLIT_EXPORT uint32_t vorlit_graph_state(VorlitGraph* g) noexcept {
  return ffi_boundary<uint32_t>(0, [&]() -> uint32_t {
    Graph* graph = graph_of(g);
    return graph == nullptr ? 0 : static_cast<uint32_t>(graph->state());
  });
}

VORLIT_EXPORT uint32_t vorlit_graph_wait_done(VorlitGraph* g) noexcept {
  return ffi_status([&] { return wait_status(graph_of(g), std::nullopt, true); });
}

VORLIT_EXPORT uint32_t vorlit_graph_wait_done_timeout(VorlitGraph* g, int64_t timeout_ms) noexcept {
  return ffi_status([&] { return wait_status(graph_of(g), timeout_ms, true); });
}

VORLIT_EXPORT uint32_t vorlit_graph_wait_until_idle(VorlitGraph* g) noexcept {
  return ffi_status([&] { return wait_status(graph_of(g), std::nullopt, false); });
}

VORLIT_EXPORT uint32_t vorlit_graph_wait_until_idle_timeout(VorlitGraph* g, int64_t timeout_ms) noexcept {
  return ffi_status([&] { return wait_status(graph_of(g), timeout_ms, false); });
}

VORLIT_EXPORT uint32_t vorlit_graph_set_side_packet(VorlitGraph* g, const char* name, VorlitPacket pkt) noexcept {
  return ffi_status([&]() -> Status {
    Packet p = ffi::packet::take_packet(pkt);
    const std::optional<std::string_view> n = cstr_arg(name);
    if (!n) return unexpected(Error::invalid_argument("side packet name is null"));
    Graph* graph = graph_of(g);
    if (graph == nullptr) return not_initialized();
    return graph->set_side_packet(*n, std::move(p));
  });
}

VORLIT_EXPORT uint32_t vorlit_graph_set_wakeup_callback(VorlitGraph* g, vorlit_wakeup_fn fn, void* user_data) noexcept {
  return ffi_status([&]() -> Status {
    Graph* graph = graph_of(g);
    if (graph == nullptr) return not_initialized();
    if (fn == nullptr) {
      graph->clear_wakeup_callback();
    } else {
      graph->set_wakeup_callback([fn, user_data] { fn(user_data); });
    }
    return {};
  });
}

}  // extern "C"
