// The text dump of a running graph: a graph line, a fixed-width node table in
// which every node row is followed by its input lines, then one line per
// stream with its watermark and poller lines.
//
// Locks, in the order taken: the state lock alone for the graph line; per
// node, the queue locks inside node_stats (one at a time), then the node's
// scheduler lock around reading its flags and its ports' statistics, whose
// queue locks are taken inside it (scheduler lock, then queue lock, the
// permitted order); per stream, the poller list lock around reading its
// pollers, each poller's own lock taken inside it for its queue length. All
// values are read under those locks and formatted after they are released,
// so no lock is held while text is built. Everything else is an atomic.
//
// The dump is read in logs: every name is written with its control
// characters as \xNN, so none can split a row or reach a terminal.
// Validation refuses them in names already; a configuration built by a host
// without it still dumps one line per row.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.hpp"
#include "base/utf8.hpp"
#include "graph/graph.hpp"
#include "graph/poller.hpp"

namespace vorlit::inline engine::graph {
namespace {

void append_spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

// Escaped and left-aligned in `width` characters (not bytes); a longer text
// is written whole.
void append_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t start = out.size();
  utf8::append_escaped_controls(out, text);
  const std::size_t chars = utf8::char_count(std::string_view(out).substr(start));
  if (chars < width) append_spaces(out, width - chars);
}

void append_right(std::string& out, std::uint64_t v, std::size_t width) {
  char buf[24];
  std::string_view digits(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  if (digits.size() < width) append_spaces(out, width - digits.size());
  out += digits;
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_capacity(std::string& out, const std::optional<std::uint64_t>& capacity) {
  if (capacity) {
    text::append_uint(out, *capacity);
  } else {
    out += "unbounded";
  }
}

struct NodeRow {
  NodeStatsSnapshot stats;
  bool opened = false;
  bool closed = false;
  std::vector<InputQueueStats> inputs;
};

void append_node(std::string& out, const NodeRow& row) {
  const NodeStatsSnapshot& s = row.stats;
  // The state column: a call in flight wins; its time is 0 below the full
  // statistics level.
  char state_buf[48];
  std::string_view state;
  if (s.running) {
    std::string_view prefix = "RUNNING ";
    char* p = std::copy(prefix.begin(), prefix.end(), state_buf);
    p = std::to_chars(p, state_buf + sizeof state_buf, s.busy_us / 1000).ptr;
    *p++ = 'm';
    *p++ = 's';
    state = std::string_view(state_buf, static_cast<std::size_t>(p - state_buf));
  } else {
    state = row.closed ? "closed" : row.opened ? "idle" : "new";
  }
  const std::uint64_t avg = s.processed == 0 ? 0 : s.total_us / s.processed;

  append_left(out, s.name, 17);
  out += ' ';
  append_left(out, state, 12);
  out += ' ';
  append_right(out, s.queued, 6);
  out += "  ";
  append_right(out, s.processed, 9);
  out += "  ";
  append_right(out, s.errors, 6);
  out += "  ";
  append_right(out, avg, 6);
  out += "  ";
  append_right(out, s.max_us, 6);
  out += '\n';

  for (const InputQueueStats& q : row.inputs) {
    out += "  input `";
    utf8::append_escaped_controls(out, q.port);
    out += "` capacity=";
    append_capacity(out, q.capacity);
    out += " packets queued=";
    text::append_uint(out, q.queued);
    out += '/';
    text::append_uint(out, q.queued_bytes);
    out += "B reserved=";
    text::append_uint(out, q.reserved);
    out += " peak=";
    text::append_uint(out, q.peak_packets);
    out += '/';
    text::append_uint(out, q.peak_bytes);
    out += "B blocked=";
    append_bool(out, q.blocked_now);
    out += " events=";
    text::append_uint(out, q.block_events);
    out += " total=";
    text::append_uint(out, q.blocked_total_us);
    out += "us\n";
  }
}

// "blocked={} waiters={} events={} total={}us\n" of a blocking meter.
void append_meter(std::string& out, const BlockedMeter::Snapshot& m) {
  out += " blocked=";
  append_bool(out, m.blocked);
  out += " waiters=";
  text::append_uint(out, m.waiters);
  out += " events=";
  text::append_uint(out, m.events);
  out += " total=";
  text::append_uint(out, m.total_us);
  out += "us\n";
}

struct PollerRow {
  PollerOverflow policy = PollerOverflow::Block;
  std::optional<std::uint64_t> capacity;
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  BlockedMeter::Snapshot meter;
};

}  // namespace

std::string GraphInner::dump() {
  std::string out;
  // A node row with one input line, or a stream line, is about 100 to 200
  // bytes: reserve so a large graph's text is not copied while it grows.
  out.reserve(256 + 200 * nodes_.size() + 64 * edges_.size());
  const GraphState st = state();
  out += "graph state=";
  out += state_name(st);
  out += " nodes=";
  text::append_uint(out, nodes_.size());
  out += " edges=";
  text::append_uint(out, edges_.size());
  out += " queued=";
  text::append_uint(out, shared_->total_queued());
  out += " (";
  text::append_uint(out, shared_->total_queued_bytes());
  out += " bytes)\n";
  out += "node              state        queued  processed  errors  avg_us  max_us\n";

  NodeRow row;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& n = *nodes_[i];
    row.stats = *node_stats(i);
    row.inputs.clear();
    n.with_sched([&](NodeSchedState& sched) {
      row.opened = sched.opened;
      row.closed = sched.closed;
      for (std::size_t p = 0; p < n.num_inputs(); ++p) row.inputs.push_back(*input_queue_stats(i, p, now_us()));
    });
    append_node(out, row);
  }

  std::vector<PollerRow> pollers;
  for (const auto& e : edges_) {
    out += "edge `";
    utf8::append_escaped_controls(out, e->name);
    out += "` closed=";
    append_bool(out, e->closed.load(std::memory_order_acquire));
    out += " dropped=";
    text::append_uint(out, e->dropped.load(std::memory_order_relaxed));
    out += '\n';

    if (e->is_graph_input) {
      const BlockedMeter::Snapshot m = e->watermark.snapshot(now_us());
      out += "  watermark limit=";
      text::append_uint(out, shared_->config().max_queued_packets);
      out += " queued=";
      text::append_uint(out, shared_->total_queued());
      append_meter(out, m);
    }

    // Each poller's queue length is read under its own lock, taken inside
    // the list lock; the lines are written after the list lock is released.
    pollers.clear();
    e->pollers_lock.run_locked([&] {
      if (!e->pollers) return;
      for (const auto& p : *e->pollers) {
        PollerRow r;
        r.policy = p->overflow;
        r.capacity = p->capacity;
        r.queued = p->size();
        r.dropped = p->dropped.load(std::memory_order_relaxed);
        r.meter = p->meter.snapshot(now_us());
        pollers.push_back(r);
      }
    });
    for (const PollerRow& r : pollers) {
      out += "  poller policy=";
      out += overflow_name(r.policy);
      out += " capacity=";
      append_capacity(out, r.capacity);
      out += " queued=";
      text::append_uint(out, r.queued);
      out += " dropped=";
      text::append_uint(out, r.dropped);
      append_meter(out, r.meter);
    }
  }
  return out;
}

std::string GraphInner::dump_pub() { return dump(); }

std::string Graph::dump() { return inner_->dump(); }

}  // namespace vorlit::inline engine::graph
