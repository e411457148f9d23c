/*
 * Turns measurements into label text for DOT graphs and writes nested cluster blocks. The append
 * functions add to the caller's string, and their string-returning forms run the same code through
 * collect, so both give the same text. The end-to-end summary builds on the rest:
 * histogram_percentile picks bucket bounds and append_duration_us prints them. The tree half works
 * in two phases: split_name and insert fill an Ns, then emit_namespace_clusters walks it and
 * copies in ready-made node statements by index. No state is kept between calls; the cluster
 * counter belongs to the caller.
 */
#include "observe/dot_format.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/arith.hpp"
#include "base/dot.hpp"
#include "base/number_text.hpp"
#include "base/utf8.hpp"

namespace vorlit::inline engine::observe {
namespace {

constexpr std::string_view kMicro = "\xC2\xB5";     // µ
constexpr std::string_view kMiddot = "\xC2\xB7";    // ·
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

// Hands an empty string to the callable and returns what it wrote, which lets each format function
// be a thin wrapper over its append form.
template <class F>
std::string collect(F&& append) {
  std::string out;
  append(out);
  return out;
}

// Items are copied verbatim, with no DOT escaping here. An empty list appends nothing, so callers
// decide what stands in its place.
void append_joined(std::string& out, std::span<const std::string> items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
}

// Rounds to the nearest integer, halves away from zero, then clamps into
// 0..255 after a range check (NaN gives 0).
unsigned colour_component(double v) {
  double r = std::round(v);
  // Negated on purpose: NaN compares false with everything, so it lands here and never reaches the
  // integer conversion below.
  if (!(r > 0)) return 0;
  if (r >= 255) return 255;
  return static_cast<unsigned>(r);
}

// Writes exactly two digits, high nibble first, from the low 8 bits of v: 208 is 0xD0 and gives
// "D0", 5 gives "05".
void append_hex2(std::string& out, unsigned v) {
  constexpr char digits[] = "0123456789ABCDEF";
  out += digits[(v >> 4) & 0xF];
  out += digits[v & 0xF];
}

}  // namespace

void append_duration_us(std::string& out, std::uint64_t us) {
  if (us < 1000) {
    text::append_uint(out, us);
    out += kMicro;
    out += 's';
  } else if (us < 1'000'000) {
    // The exact double decides the rounding: 1250 µs is exactly 1.25, a tie, and prints "1.2ms".
    text::append_fixed(out, static_cast<double>(us) / 1000.0, 1);
    out += "ms";
  } else {
    text::append_fixed(out, static_cast<double>(us) / 1'000'000.0, 2);
    out += 's';
  }
}

std::string format_duration_us(std::uint64_t us) {
  return collect([&](std::string& out) { append_duration_us(out, us); });
}

void append_duration_f64(std::string& out, double us) {
  // std::round rounds halves away from zero; the range check comes before the
  // conversion, and 2^64 is the first double out of range.
  double r = std::round(us);
  std::uint64_t n = 0;
  if (r >= 18446744073709551616.0) {
    n = std::numeric_limits<std::uint64_t>::max();
  } else if (auto v = arith::float_to_int<std::uint64_t>(r)) {
    n = *v;  // NaN and negatives fail the check and stay 0
  }
  append_duration_us(out, n);
}

std::string format_duration_f64(double us) {
  return collect([&](std::string& out) { append_duration_f64(out, us); });
}

void append_rate(std::string& out, std::uint64_t count, std::uint64_t elapsed_us) {
  if (elapsed_us == 0) {
    out += "0/s";
    return;
  }
  // Multiplying as doubles avoids the wrap that a large count times a million would cause in
  // 64-bit integers.
  double rate = static_cast<double>(count) * 1'000'000.0 / static_cast<double>(elapsed_us);
  // 25 events in 2,000,000 µs give 12.5, printed without decimals as "12/s" because the tie goes
  // to the even digit. The unrounded rate picks the precision, so 9.96 prints as "10.0/s".
  text::append_fixed(out, rate, rate < 10.0 ? 1 : 0);
  out += "/s";
}

std::string format_rate(std::uint64_t count, std::uint64_t elapsed_us) {
  return collect([&](std::string& out) { append_rate(out, count, elapsed_us); });
}

void append_bytes(std::string& out, std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  const double b = static_cast<double>(bytes);
  if (bytes < kKiB) {
    text::append_uint(out, bytes);
    out += 'B';
  } else if (bytes < kMiB) {
    text::append_fixed(out, b / static_cast<double>(kKiB), 1);
    out += "KiB";
  } else if (bytes < kGiB) {
    text::append_fixed(out, b / static_cast<double>(kMiB), 1);
    out += "MiB";
  } else {
    // GiB is the largest unit, so the number simply grows from here: 2^40 bytes print as
    // "1024.00GiB".
    text::append_fixed(out, b / static_cast<double>(kGiB), 2);
    out += "GiB";
  }
}

std::string format_bytes(std::uint64_t bytes) {
  return collect([&](std::string& out) { append_bytes(out, bytes); });
}

void append_truncated(std::string& out, std::string_view text, std::size_t max_chars) {
  std::string_view head = utf8::prefix_chars(text, max_chars);
  out += head;
  // Both sizes are in bytes and head is a prefix of text, so a shorter head means something was
  // cut. A text of exactly max_chars characters gets no ellipsis.
  if (head.size() < text.size()) out += kEllipsis;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return collect([&](std::string& out) { append_truncated(out, text, max_chars); });
}

// Blends each channel linearly from #B7E1A1 at ratio 0 to #E88A7D at ratio 1. For value 5 and max
// 10 the ratio is 0.5, the channels are 207.5, 181.5 and 143, and the result is "#D0B68F".
std::string heat_colour(double value, double max) {
  if (max <= 0) return "white";
  double t = value / max;
  // Must come before the clamp, which passes NaN through; colour_component would then turn all
  // three channels into 0, which is black.
  if (std::isnan(t)) t = 0;
  t = std::clamp(t, 0.0, 1.0);
  std::string out = "#";
  append_hex2(out, colour_component(183.0 + 49.0 * t));
  append_hex2(out, colour_component(225.0 - 87.0 * t));
  append_hex2(out, colour_component(161.0 - 36.0 * t));
  return out;
}

// Finds the smallest bucket whose running count reaches the percentile's rank, so the result is a
// bucket bound, not a measured time. The rank is total * percentile / 100 rounded up: with 10
// samples, p50 needs 5 and p95 needs 10 (950 / 100 is 9, remainder 50).
std::optional<std::uint64_t> histogram_percentile(const LatencyBuckets& histogram, unsigned percentile) {
  std::uint64_t total = 0;
  for (std::uint64_t b : histogram) total = arith::sat_add(total, b);
  if (total == 0) return std::nullopt;
  const std::uint64_t rank = arith::sat_mul(total, static_cast<std::uint64_t>(percentile));
  // Rounding up by remainder avoids adding 99 to a rank that may already be saturated. The floor
  // of 1 matters for percentile 0: a target of 0 would be met by bucket 0 even when that bucket is
  // empty.
  const std::uint64_t target = std::max<std::uint64_t>(rank / 100 + (rank % 100 != 0 ? 1 : 0), 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < histogram.size(); ++i) {
    running = arith::sat_add(running, histogram[i]);
    if (running >= target) return std::uint64_t{1} << i;
  }
  // Reached only for a percentile above 100, where the target can exceed the total; the answer is
  // then the last bucket's bound.
  return std::uint64_t{1} << 31;
}

void append_e2e_summary(std::string& out, const E2eWindowDelta& delta) {
  auto p50 = histogram_percentile(delta.histogram, 50);
  auto p95 = histogram_percentile(delta.histogram, 95);
  auto p99 = histogram_percentile(delta.histogram, 99);
  // The histogram and the count are separate fields, so one can be empty while the other is not.
  // Testing count also guards the division for the mean below.
  if (!p50 || !p95 || !p99 || delta.count == 0) {
    out += "e2e n/a";
    return;
  }
  const auto sep = [&] {
    out += ' ';
    out += kMiddot;
    out += ' ';
  };
  out += "e2e p50 ";
  append_duration_us(out, *p50);
  sep();
  out += "p95 ";
  append_duration_us(out, *p95);
  sep();
  out += "p99 ";
  append_duration_us(out, *p99);
  sep();
  out += "mean ";
  // Integer division drops the fraction: a sum of 10 over 4 frames prints "2µs".
  append_duration_us(out, delta.sum_us / delta.count);
  sep();
  out += "max all-time ";
  append_duration_us(out, delta.max_us);
  sep();
  out += "frames ";
  text::append_uint(out, delta.count);
}

std::string e2e_summary(const E2eWindowDelta& delta) {
  return collect([&](std::string& out) { append_e2e_summary(out, delta); });
}

void append_hotspot_line(std::string& out, const HotspotSummary& s) {
  // Array order is output order, and each word carries its own trailing space.
  const std::pair<std::string_view, std::uint64_t> parts[] = {
      {"running ", s.running}, {"error ", s.error}, {"blocked ", s.blocked},
      {"waiting ", s.waiting}, {"dropped ", s.dropped},
  };
  out += "hotspots";
  bool first = true;
  for (const auto& [word, n] : parts) {
    if (!first) {
      out += ' ';
      out += kMiddot;
    }
    first = false;
    out += ' ';
    out += word;
    text::append_uint(out, n);
  }
}

std::string hotspot_line(const HotspotSummary& summary) {
  return collect([&](std::string& out) { append_hotspot_line(out, summary); });
}

void append_top_lists_line(std::string& out, std::span<const std::string> nodes, std::span<const std::string> ports) {
  out += "top nodes ";
  if (nodes.empty()) out += "none";
  append_joined(out, nodes);
  out += "\\ntop ports ";
  if (ports.empty()) out += "none";
  append_joined(out, ports);
}

std::string top_lists_line(std::span<const std::string> nodes, std::span<const std::string> ports) {
  return collect([&](std::string& out) { append_top_lists_line(out, nodes, ports); });
}

// The queued number only decides whether a line appears; the time printed is the oldest wait. A
// saturated executor gets its line even with nothing queued. With saturated false, queued 3 and a
// wait of 1300 µs, the text after the label break is "BACKLOG · queued 1.3ms".
void append_executor_queue_suffix(std::string& out, bool saturated, std::uint64_t queued,
                                  std::uint64_t oldest_wait_us) {
  if (!saturated && queued == 0) return;
  out += saturated ? "\\nSATURATED " : "\\nBACKLOG ";
  out += kMiddot;
  out += " queued ";
  append_duration_us(out, oldest_wait_us);
}

std::string executor_queue_suffix(bool saturated, std::uint64_t queued, std::uint64_t oldest_wait_us) {
  return collect([&](std::string& out) { append_executor_queue_suffix(out, saturated, queued, oldest_wait_us); });
}

void append_executor_queue_list(std::string& out, std::span<const std::string> items) {
  if (items.empty()) return;
  out += "\\nqueue: ";
  append_joined(out, items);
}

std::string executor_queue_list(std::span<const std::string> items) {
  return collect([&](std::string& out) { append_executor_queue_list(out, items); });
}

double window_mean_us(std::uint64_t calls, std::int64_t total_us) {
  if (calls == 0) return 0.0;
  return static_cast<double>(std::max<std::int64_t>(total_us, 0)) / static_cast<double>(calls);
}

}  // namespace vorlit::inline engine::observe

namespace vorlit::inline engine::observe::to_dot {

// The root exists from the start, so root_nodes and emit_namespace_clusters can call front()
// without a check.
Ns::Ns() : entries_(1) {}

// The last segment is the node's own name and opens no cluster: "a/b/c" with node 7 creates a,
// then b under a, and stores 7 in b.
void Ns::insert(std::span<const std::string_view> segments, std::size_t node) {
  std::size_t at = 0;
  // Written as i + 1 < size because size - 1 would wrap for an empty list, which instead lands in
  // the root.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto& children = entries_[at].children;
    auto it = children.find(segments[i]);
    if (it == children.end()) {
      const std::size_t child = entries_.size();
      // emplace into the map before growing the vector: `children` refers
      // into entries_ and would dangle after a reallocation.
      children.emplace(std::string(segments[i]), child);
      entries_.emplace_back();
      at = child;
    } else {
      at = it->second;
    }
  }
  entries_[at].nodes.push_back(node);
}

// The parts are views into name, so name's storage must outlive them. There is always at least one
// part: "" gives one empty part and "a/" gives "a" and "".
std::vector<std::string_view> Ns::split_name(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(name.substr(start));
      return parts;
    }
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

void emit_namespace_clusters(const Ns& tree, std::span<const std::string> statements,
                             std::span<const std::pair<std::size_t, std::size_t>> keys, std::string& out,
                             std::size_t& counter) {
  using Entry = Ns::Entry;
  // One scratch buffer reused for every tree node. Sorting a copy leaves the const tree in
  // insertion order.
  std::vector<std::size_t> order;
  const auto emit_nodes = [&](const Entry& entry) {
    order.assign(entry.nodes.begin(), entry.nodes.end());
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    // No bounds check: every node index stored in the tree must be valid in both statements and
    // keys.
    for (std::size_t node : order) out += statements[node];
  };

  // Depth first with an explicit stack: each frame is a tree node and the
  // next of its children to open. A frame is closed ("  }") when its children
  // are done; the root's frame has no cluster of its own.
  struct Frame {
    const Entry* entry;
    std::map<std::string, std::size_t, std::less<>>::const_iterator next;
  };
  const Entry& root = tree.entries_.front();
  emit_nodes(root);
  std::vector<Frame> stack{{&root, root.children.begin()}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entry->children.end()) {
      stack.pop_back();
      // A frame still left after the pop means the closed one was not the root, so its brace is
      // due.
      if (!stack.empty()) out += "  }\n";
      continue;
    }
    const std::string& segment = top.next->first;
    const Entry& child = tree.entries_[top.next->second];
    ++top.next;  // before the push below, which may move `top`

    out += "  subgraph cluster_";
    // Ids follow opening order, parents before children: paths a/x, a/b/y and c/z give a 0, b 1
    // and c 2. Graphviz tells clusters apart by name, so a counter restarted within one graph
    // would merge them.
    text::append_uint(out, counter++);
    out += " { label=\"";
    // Cut first, then escape: cutting escaped text could split an escape sequence and would count
    // its extra characters. The tooltip keeps the full segment.
    out += dot::escape(truncate_chars(segment, 24));
    out += "\"; tooltip=\"";
    out += dot::escape(segment);
    out += "\"; style=dashed; color=\"#888888\";\n";
    emit_nodes(child);
    stack.push_back({&child, child.children.begin()});
  }
}

}  // namespace vorlit::inline engine::observe::to_dot
