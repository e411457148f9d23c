// The live DOT views of a running graph: topology (view 0), compact (view 1)
// and diagnostics (view 2). `GraphInner::to_dot` is declared with the graph
// and defined here; this header holds the pieces tests check on their own.
//
// A render holds no lock across its run: the capture takes each edge's poller
// list lock in turn, the window swap takes the "DOT interval" lock alone, and
// every other read takes at most one lock at a time (a scheduler lock, a
// queue lock, a poller list lock with its pollers' locks inside).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "executor/executor_stats.hpp"

namespace vorlit::inline engine::observe {

// The display name of a kernel registration language code.
std::string_view language_name(std::uint32_t code) noexcept;

// The fill of executor index i in the topology view: a fixed palette of
// eight colours.
std::string_view executor_palette(std::size_t index) noexcept;

// The fill of executor `index`'s legend box. The topology view shows
// placement (palette for a pool, white for a delegating executor); the
// statistics views show load: red when saturated with the oldest task queued
// for a second or more, orange when saturated more briefly or merely
// backlogged, white otherwise.
std::string_view executor_legend_fill(bool stats_view, bool thread_pool, std::size_t index,
                                      const ExecutorStatsView& stats) noexcept;

}  // namespace vorlit::inline engine::observe
