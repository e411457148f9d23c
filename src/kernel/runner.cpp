#include "kernel/runner.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/records.hpp"
#include "core/options.hpp"
#include "base/utf8.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine {

namespace {

using Json = nlohmann::ordered_json;

PortTableRef runner_ports(std::string_view label, std::string_view prefix, std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("{}{}", prefix, i));
  Result<PortTable> table = PortTable::build(label, names);
  // Distinct untagged names always build.
  VORLIT_INVARIANT(table.has_value());
  return std::make_shared<const PortTable>(std::move(*table));
}

// A JSON text may hold characters that YAML refuses to read raw (DEL, the C1
// controls, U+FFFE, U+FFFF) or would fold (line breaks), so everything outside
// printable ASCII is written as a YAML escape. The text is valid UTF-8: the
// JSON reader refused anything else.
void append_yaml_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (char32_t c : utf8::decode(text)) {
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c <= 0xFF) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint32_t>(c));
    } else if (c <= 0xFFFF) {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<std::uint32_t>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08X}", static_cast<std::uint32_t>(c));
    }
  }
  out += '"';
}

// Writes a JSON value as YAML flow text that reads back as the same tree:
// every JSON text is written as a double-quoted YAML scalar, numbers,
// booleans and null as the plain scalars the core schema resolves to the same
// kind. The depth is bounded like the YAML reader's, so that a deeply nested
// text cannot exhaust the stack here.
Status write_flow(const Json& value, std::string& out, std::size_t depth) {
  // Levels are containers, as the YAML reader counts them: a scalar inside
  // the deepest allowed array is not one more level.
  if (value.is_structured() && depth > yaml::kMaxDepth) {
    return unexpected(Error::invalid_argument(fmt::format("nesting too deep: more than {} levels", yaml::kMaxDepth)));
  }
  auto quoted = [&out](const std::string& text) { append_yaml_quoted(text, out); };
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // The YAML reader takes an implicit key of at most 1024 characters;
        // an explicit key (`? key : value`) has no such bound.
        out += "? ";
        quoted(key);
        out += " : ";
        VORLIT_TRY(write_flow(item, out, depth + 1));
      }
      out += '}';
      return {};
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        VORLIT_TRY(write_flow(item, out, depth + 1));
      }
      out += ']';
      return {};
    }
    case Json::value_t::string:
      quoted(value.get_ref<const std::string&>());
      return {};
    default:
      out += value.dump();
      return {};
  }
}

// Builds the parsed tree as the library's own reader would, keys in document
// order, refusing a repeated key, and finds repeated keys through a hash index per open object: the ordered object's
// own insert searches linearly, which made a text with many keys quadratic.
class OrderedBuilder final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Open& o = stack_.back();
    auto& entries = static_cast<Json::object_t::Container&>(o.value->get_ref<Json::object_t&>());
    auto [it, fresh] = o.keys.try_emplace(k, entries.size());
    // A repeated key is refused, as in a graph description's options: which
    // of the two a kernel would see is not something to guess.
    if (!fresh) {
      error = fmt::format("duplicate key `{}`", yaml::excerpt(k));
      return false;
    }
    entries.emplace_back(std::move(k), Json());
    slot_ = &entries[it->second].second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> keys;
  };

  // Where the next value goes: the root, the slot of the last key, or the
  // end of the innermost open array. An open container never grows while a
  // child of it is open, so the pointers held on the stack stay valid.
  Json* place(Json v) {
    Json* at = nullptr;
    if (stack_.empty()) {
      at = &root;
    } else if (stack_.back().value->is_array()) {
      at = &stack_.back().value->emplace_back();
    } else {
      at = slot_;
    }
    *at = std::move(v);
    return at;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(Open{place(std::move(v)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Open> stack_;
  Json* slot_ = nullptr;
};

Result<yaml::Value> json_to_tree(std::string_view text) {
  // The tree is read back as a YAML document, which may not be longer than
  // this either; a larger text is refused before it is parsed at all.
  if (text.size() > yaml::kMaxDocumentBytes) {
    return unexpected(Error::invalid_argument(
        fmt::format("options text too large: more than {} bytes", yaml::kMaxDocumentBytes)));
  }
  OrderedBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return unexpected(Error::invalid_argument(builder.error));
  }
  const Json& parsed = builder.root;
  std::string flow;
  VORLIT_TRY(write_flow(parsed, flow, 1));
  return yaml::parse(flow);
}

}  // namespace

KernelRunner::KernelRunner(KernelInstance instance, Contract contract, std::unique_ptr<Context> context)
    : instance_(std::move(instance)),
      contract_(std::move(contract)),
      context_(std::move(context)),
      pending_inputs_(contract_.num_inputs()),
      output_queues_(contract_.num_outputs()) {}

Result<std::unique_ptr<KernelRunner>> KernelRunner::create(std::string_view kernel_name, std::size_t num_inputs,
                                                           std::size_t num_outputs) {
  PortTableRef inputs = runner_ports("kernel runner input_ports", "in", num_inputs);
  PortTableRef outputs = runner_ports("kernel runner output_ports", "out", num_outputs);
  Contract contract(inputs, outputs);
  VORLIT_TRY(KernelInstance::fill_contract(kernel_name, contract));
  if (contract.error()) {
    return unexpected(Error::invalid_argument(fmt::format("kernel runner contract: {}", *contract.error())));
  }
  KernelInstance instance = VORLIT_TRY(KernelInstance::create(kernel_name));

  auto shared = std::make_shared<GraphShared>(GraphConfig{});
  Result<yaml::Value> empty_mapping = yaml::parse("{}");
  VORLIT_INVARIANT(empty_mapping.has_value());
  auto options = std::make_shared<const Options>(std::move(*empty_mapping));
  auto context = std::make_unique<Context>(std::string(kNodeName), std::string(kernel_name), std::move(inputs),
                                           std::move(outputs), std::move(options), nullptr, std::move(shared));
  return std::unique_ptr<KernelRunner>(new KernelRunner(std::move(instance), std::move(contract), std::move(context)));
}

KernelRunner::~KernelRunner() {
  try {
    (void)close();
  } catch (const std::exception&) {
    // A fault while closing must not stop the kernel state from being
    // destroyed.
  }
  instance_.destroy();
}

Status KernelRunner::set_side_packet(std::string_view name, Packet packet) {
  if (opened_) return unexpected(Error::invalid_state("kernel runner side packets must be set before open"));
  context_->set_side_packet(name, std::move(packet));
  return {};
}

Status KernelRunner::set_options_json(std::string_view json) {
  if (opened_) return unexpected(Error::invalid_state("kernel runner options must be set before open"));
  Result<yaml::Value> tree = json_to_tree(json);
  if (!tree) return unexpected(Error::invalid_argument(fmt::format("kernel runner options: {}", tree.error().message())));
  context_->set_options(std::make_shared<const Options>(std::move(*tree)));
  return {};
}

Status KernelRunner::open() {
  if (opened_) return {};
  for (const std::string& name : contract_.required_side_packets()) {
    if (!context_->has_side_packet(name)) {
      return unexpected(Error::invalid_argument(fmt::format("kernel runner missing required side packet `{}`", name)));
    }
  }
  context_->reset();
  std::int32_t status = instance_.open(*context_);
  // The runner delivers nothing from open.
  context_->discard_staging();
  if (status != 0) return unexpected(context_->take_error(status));
  opened_ = true;
  return {};
}

Status KernelRunner::add_input(std::size_t port, Packet packet) {
  if (port >= pending_inputs_.size()) {
    return unexpected(Error::invalid_argument(fmt::format("input port index {} is out of range", port)));
  }
  if (pending_inputs_[port]) {
    return unexpected(Error::invalid_state(
        fmt::format("kernel runner input port {} already has a packet for the next process call", port)));
  }
  pending_inputs_[port] = std::move(packet);
  return {};
}

Result<KernelRunner::Outputs> KernelRunner::process_pending(Timestamp ts) {
  std::vector<std::optional<Packet>> inputs(pending_inputs_.size());
  inputs.swap(pending_inputs_);
  return process(std::move(inputs), ts);
}

Result<KernelRunner::Outputs> KernelRunner::process(std::vector<std::optional<Packet>> inputs, Timestamp ts) {
  VORLIT_TRY(open());
  const std::size_t n_in = pending_inputs_.size();
  if (inputs.size() != n_in) {
    return unexpected(
        Error::invalid_argument(fmt::format("kernel runner expected {} inputs, got {}", n_in, inputs.size())));
  }
  context_->reset();
  const std::vector<std::uint64_t>& declared = contract_.input_types();
  for (std::size_t port = 0; port < n_in; ++port) {
    if (!inputs[port] || declared[port] == 0) continue;
    const std::uint64_t actual = inputs[port]->type_id();
    if (actual != declared[port]) {
      return unexpected(Error::invalid_argument(fmt::format("kernel runner input {} type mismatch: expected {}, got {}",
                                                            port, declared[port], actual)));
    }
  }
  for (std::size_t port = 0; port < n_in; ++port) {
    if (!inputs[port]) continue;
    if (inputs[port]->timestamp().is_unset()) inputs[port]->set_timestamp(ts);
    context_->set_input(port, std::move(*inputs[port]));
  }
  context_->set_input_timestamp(ts);
  std::int32_t status = instance_.process(*context_);
  // The inputs are not kept past the call that received them.
  context_->clear_inputs();
  return finish_call(status);
}

Result<KernelRunner::Outputs> KernelRunner::close() {
  if (!opened_) return Outputs(output_queues_.size());
  // Reset leaves the input timestamp Unset, so what close emits unstamped
  // stays Unset.
  context_->reset();
  context_->set_close_reason(CLOSE_NORMAL);
  opened_ = false;
  std::int32_t status = instance_.close(*context_);
  return finish_call(status);
}

Result<KernelRunner::Outputs> KernelRunner::finish_call(std::int32_t status) {
  if (status != 0) {
    Error error = context_->take_error(status);
    context_->discard_staging();
    return unexpected(std::move(error));
  }
  const std::vector<std::uint64_t>& declared = contract_.output_types();
  const std::size_t n_out = output_queues_.size();
  for (std::size_t port = 0; port < n_out; ++port) {
    if (declared[port] == 0) continue;
    for (const Packet& p : context_->outputs(port)) {
      if (p.type_id() != declared[port]) {
        Error error = Error::kernel_failed(fmt::format("kernel runner output {} type mismatch: expected {}, got {}",
                                                       port, declared[port], p.type_id()));
        context_->discard_staging();
        return unexpected(std::move(error));
      }
    }
  }
  Outputs result(n_out);
  for (std::size_t port = 0; port < n_out; ++port) {
    result[port].swap(context_->outputs(port));
    for (const Packet& p : result[port]) output_queues_[port].push_back(p);
  }
  context_->discard_staging();
  return result;
}

Result<std::optional<Packet>> KernelRunner::try_output(std::size_t port) {
  if (port >= output_queues_.size()) {
    return unexpected(Error::invalid_argument(fmt::format("output port index {} is out of range", port)));
  }
  std::deque<Packet>& queue = output_queues_[port];
  if (queue.empty()) return std::optional<Packet>();
  Packet p = std::move(queue.front());
  queue.pop_front();
  return std::optional<Packet>(std::move(p));
}

}  // namespace vorlit::inline engine
