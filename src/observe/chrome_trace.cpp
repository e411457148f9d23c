#include "observe/chrome_trace.hpp"

#include <algorithm>
#include <vector>

#include "base/number_text.hpp"
#include "base/utf8.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::trace {
namespace {

constexpr std::string_view kEmpty = R"({"traceEvents":[],"displayTimeUnit":"ms"})";
constexpr std::string_view kEnd = R"(],"displayTimeUnit":"ms"})";

std::string_view phase_literal(std::uint8_t phase) {
  switch (phase) {
    case 0: return R"("open")";
    case 1: return R"("process")";
    case 2: return R"("close")";
    default: return R"("unknown")";
  }
}

// The sentinel's name as a JSON string, or empty for an ordinary value.
std::string_view sentinel_literal(Timestamp ts) {
  switch (ts.value()) {
    case Timestamp::kMin: return R"("Unset")";
    case Timestamp::kMin + 1: return R"("Unstarted")";
    case Timestamp::kMin + 2: return R"("PreStream")";
    case Timestamp::kMax - 2: return R"("PostStream")";
    case Timestamp::kMax - 1: return R"("OneOverPostStream")";
    case Timestamp::kMax: return R"("Done")";
    default: return {};
  }
}

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void json_escape(std::string& out, std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy runs of characters that need nothing in one append.
    std::size_t run = i;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A run of bytes at or above 0x80 is valid UTF-8 exactly when it is a
      // sequence of whole characters: leads and continuations are all high.
      std::size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      std::string_view high = text.substr(i, end - i);
      if (utf8::is_valid(high)) {
        out += high;
      } else {
        out += utf8::sanitize(high);
      }
      i = end;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

std::string to_chrome_trace_json(std::span<const TraceEvent> events, std::span<const NodeNames> names) {
  if (events.empty()) return std::string(kEmpty);

  std::string out;
  out.reserve(128 * events.size() + 128);
  out += R"({"traceEvents":[)";
  out += R"({"name":"process_name","ph":"M","pid":1,"args":{"name":"vorlit graph"}},)";

  // Thread numbers are few and repeat in long runs: skip a repeat of the
  // previous one, and fold duplicates whenever the list has doubled, so the
  // list stays near the number of distinct threads.
  std::vector<std::uint32_t> tids;
  std::size_t fold_at = 1024;
  for (const TraceEvent& e : events) {
    if (tids.empty() || tids.back() != e.tid) tids.push_back(e.tid);
    if (tids.size() >= fold_at) {
      std::sort(tids.begin(), tids.end());
      tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
      fold_at = std::max<std::size_t>(fold_at, 2 * tids.size());
    }
  }
  std::sort(tids.begin(), tids.end());
  tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
  for (std::size_t i = 0; i < tids.size(); ++i) {
    if (i) out += ',';
    out += R"({"name":"thread_name","ph":"M","pid":1,"tid":)";
    text::append_uint(out, tids[i]);
    out += R"(,"args":{"name":"worker )";
    text::append_uint(out, tids[i]);
    out += R"("}})";
  }

  // Each name is escaped once per node, not once per event.
  std::vector<std::string> escaped;
  escaped.reserve(names.size() * 2);
  for (const auto& [node, kernel] : names) {
    json_escape(escaped.emplace_back(), node);
    json_escape(escaped.emplace_back(), kernel);
  }

  for (const TraceEvent& e : events) {
    const bool known = e.node < names.size();
    const std::string_view phase = phase_literal(e.phase);
    out += R"(,{"name":)";
    out += known ? std::string_view(escaped[2 * e.node]) : std::string_view(R"("<unknown>")");
    out += R"(,"cat":)";
    out += phase;
    out += R"(,"ph":"X","pid":1,"tid":)";
    text::append_uint(out, e.tid);
    out += R"(,"ts":)";
    text::append_int(out, e.start_us);
    out += R"(,"dur":)";
    text::append_int(out, e.duration_us > 0 ? e.duration_us : 0);
    out += R"(,"args":{"kernel":)";
    out += known ? std::string_view(escaped[2 * e.node + 1]) : std::string_view(R"("")");
    out += R"(,"phase":)";
    out += phase;
    out += R"(,"input_ts":)";
    if (std::string_view s = sentinel_literal(e.input_ts); !s.empty()) {
      out += s;
    } else {
      text::append_int(out, e.input_ts.value());
    }
    out += "}}";
  }
  out += kEnd;
  return out;
}

}  // namespace vorlit::inline engine::trace

namespace vorlit::inline engine::graph {

// The ring's lock is held only while TraceRing::snapshot copies the events;
// names come from the node table, fixed since build; the text is written from
// the copies with no lock held.
std::string GraphInner::to_chrome_trace() {
  std::vector<TraceEvent> events = shared_->trace_snapshot();
  if (events.empty()) return trace::to_chrome_trace_json({}, {});
  std::vector<trace::NodeNames> names;
  names.reserve(nodes_.size());
  for (const auto& n : nodes_) names.emplace_back(n->name, n->kernel_name);
  return trace::to_chrome_trace_json(events, names);
}

std::string Graph::to_chrome_trace() { return inner_->to_chrome_trace(); }

}  // namespace vorlit::inline engine::graph
