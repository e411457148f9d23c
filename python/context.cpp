// `Context`: what a Python kernel's open, process and close calls see of
// their node: inputs, outputs, options, side packets, names and controls.
#include "context.hpp"

#include <pybind11/stl.h>

#include <cxxabi.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module.hpp"
#include "numpy_bridge.hpp"

namespace vorlit_python {

VorlitContext* Context::handle() const {
  if (handle_ == nullptr) {
    throw std::runtime_error("Context used after its kernel call returned");
  }
  return handle_;
}

py::object Context::lend(VorlitPacket words) {
  auto packet = Packet::borrowing(words);
  Packet* raw = packet.get();
  py::object object = py::cast(std::move(packet));
  if (lent_count_ < kInlineLent) {
    lent_[lent_count_] = Lent{object.inc_ref().ptr(), raw};
  } else {
    lent_more_.push_back(Lent{object.ptr(), raw});
    object.inc_ref();  // only once the entry is stored, so a failed push leaks nothing
  }
  ++lent_count_;
  return object;
}

void Context::expire() noexcept {
  handle_ = nullptr;
  auto release = [](const Lent& lent) {
    try {
      lent.packet->expire();
    } catch (...) {
      // Only keeping arrays alive can fail (no memory for the bookkeeping);
      // the packet is left as it was and its Python error dropped.
    }
    Py_DECREF(lent.object);
  };
  const std::size_t inline_count = lent_count_ < kInlineLent ? lent_count_ : kInlineLent;
  // Reset first: a Packet's deallocation below runs Python code that could
  // reach this object again.
  lent_count_ = 0;
  std::vector<Lent> more = std::move(lent_more_);
  lent_more_.clear();
  for (std::size_t i = 0; i < inline_count; ++i) {
    release(lent_[i]);
  }
  for (const Lent& lent : more) {
    release(lent);
  }
}

namespace {

// The largest delay whose millisecond count is representable: 2^64 / 1000
// rounded to a double. Its own product with 1000 is exactly 2^64.
constexpr double kMaxDelaySeconds = 18446744073709552.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

uint64_t delay_to_ms(double seconds) {
  // NaN fails the first test.
  if (!(seconds >= 0.0) || !std::isfinite(seconds) || seconds > kMaxDelaySeconds) {
    throw py::value_error("delay_seconds must be finite, non-negative, and representable");
  }
  const double ms = seconds * 1000.0;
  // Converting 2^64 itself is undefined; the engine saturates the due time.
  return ms >= kTwoTo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ms);
}

void require_status(uint32_t status, const char* op) { raise_for_status(static_cast<int32_t>(status), op); }

// Fast members. pybind11's dispatch (an argument tuple, a type lookup for
// `self`, a caster per argument, overload resolution) costs several times
// what a pass-through kernel's own Python does per call. The members every
// kernel calls per packet therefore take their common call shape (plain
// ints, positional, on a live context) directly, as CPython's fast calls do,
// and hand every other shape to the pybind11 binding they stand in front of,
// so that conversions, errors and their messages stay exactly the binding's.

// The `Context` inside a pybind11 instance, or null when the instance holds
// none (made without the constructor the class does not have).
Context* context_of(PyObject* self) noexcept {
  const auto holder = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  return holder.holder_constructed() ? holder.value_ptr<Context>() : nullptr;
}

// An exact int in the range of uint64_t; false (no error set) otherwise.
bool plain_index(PyObject* value, uint64_t& out) noexcept {
  if (!PyLong_CheckExact(value)) {
    return false;
  }
  const unsigned long long index = PyLong_AsUnsignedLongLong(value);
  if (index == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  out = index;
  return true;
}

// Calls `binding` (the unbound pybind11 member) with self and the arguments
// of a fast call.
PyObject* call_binding(PyObject* binding, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
  std::vector<PyObject*> with_self;
  try {
    with_self.reserve(static_cast<std::size_t>(total) + 1);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  with_self.push_back(self);
  with_self.insert(with_self.end(), args, args + total);
  return PyObject_Vectorcall(binding, with_self.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
}

struct FastMember {
  const char* name;
  _PyCFunctionFastWithKeywords call;
  PyObject** binding;  // where the pybind11 member is kept for other call shapes
};

// Runs a fast member's body the way pybind11 runs a binding's: a Python
// error passes as it is, another exception through the module's
// translators.
template <class Body>
PyObject* translated(Body&& body) {
  try {
    const py::detail::loader_life_support temporaries;
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// The handle of a live context, or null.
VorlitContext* live_handle_of(PyObject* self) noexcept {
  const Context* context = context_of(self);
  return context != nullptr ? context->live_handle() : nullptr;
}

PyObject* forward_binding = nullptr;
PyObject* emit_binding = nullptr;
PyObject* input_binding = nullptr;

// forward(in_index, out_index)
PyObject* fast_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && nargs == 2) {
    VorlitContext* handle = live_handle_of(self);
    uint64_t in_index = 0;
    uint64_t out_index = 0;
    if (handle != nullptr && plain_index(args[0], in_index) && plain_index(args[1], out_index)) {
      vorlit_ctx_forward(handle, in_index, out_index);
      Py_RETURN_NONE;
    }
  }
  return call_binding(forward_binding, self, args, nargs, kwnames);
}

// emit(index, value) and emit(index, value, ts) with ts None or an int.
PyObject* fast_emit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && (nargs == 2 || nargs == 3)) {
    VorlitContext* handle = live_handle_of(self);
    uint64_t index = 0;
    int64_t ts = kTsUnset;
    bool plain_ts = true;
    if (nargs == 3 && args[2] != Py_None) {
      int overflow = 0;
      ts = PyLong_CheckExact(args[2]) ? PyLong_AsLongLongAndOverflow(args[2], &overflow) : 0;
      plain_ts = PyLong_CheckExact(args[2]) && overflow == 0 && !(ts == -1 && PyErr_Occurred() != nullptr);
      PyErr_Clear();
    }
    if (handle != nullptr && plain_ts && plain_index(args[0], index)) {
      PyObject* value = args[1];
      return translated([&] {
        vorlit_ctx_emit(handle, index, to_packet(value, ts));
        return Py_NewRef(Py_None);
      });
    }
  }
  return call_binding(emit_binding, self, args, nargs, kwnames);
}

// input(index)
PyObject* fast_input(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && nargs == 1) {
    Context* context = context_of(self);
    VorlitContext* handle = context != nullptr ? context->live_handle() : nullptr;
    uint64_t index = 0;
    if (handle != nullptr && plain_index(args[0], index)) {
      return translated([&] { return context->lend(vorlit_ctx_input(handle, index)).release().ptr(); });
    }
  }
  return call_binding(input_binding, self, args, nargs, kwnames);
}

const FastMember kFastMembers[] = {
    {"forward", &fast_forward, &forward_binding},
    {"emit", &fast_emit, &emit_binding},
    {"input", &fast_input, &input_binding},
};

// Puts each fast member in front of the pybind11 member of the same name,
// which stays reachable for the other call shapes; the member keeps the
// binding's docstring, signature line included. Both live as long as the
// process, like the class.
void install_fast_members(const py::handle& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (const FastMember& member : kFastMembers) {
    py::object binding = py::reinterpret_borrow<py::dict>(type->tp_dict)[member.name];
    const std::string doc = py::str(cls.attr(member.name).attr("__doc__"));
    auto* def = new PyMethodDef{member.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(member.call)),
                                METH_FASTCALL | METH_KEYWORDS, (new std::string(doc))->c_str()};
    auto descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, def));
    if (!descriptor) {
      throw py::error_already_set();
    }
    *member.binding = binding.release().ptr();
    cls.attr(member.name) = descriptor;
  }
}

}  // namespace

void register_context(py::module_& m) {
  // No constructor: only the kernel adapter makes these, one per call.
  py::class_<Context> cls(m, "Context",
                          "Per-invocation context for a kernel's open/process/close: read inputs and options, "
                          "write outputs.");
  cls.def_property_readonly("num_inputs", [](const Context& c) { return vorlit_ctx_num_inputs(c.handle()); },
          "The number of input ports of this node, as its contract declares them.")
      .def_property_readonly("num_outputs", [](const Context& c) { return vorlit_ctx_num_outputs(c.handle()); },
          "The number of output ports of this node, as its contract declares them.")
      .def_property_readonly("node_name", [](const Context& c) { return py::str(vorlit_ctx_node_name(c.handle())); },
          "The name of the node this call runs for, as the graph description gives it (\"kernel_runner\" under a "
          "KernelRunner).")
      .def_property_readonly("kernel_name",
                             [](const Context& c) { return py::str(vorlit_ctx_kernel_name(c.handle())); },
          "The name under which the running kernel was registered.")
      .def_property_readonly(
          "close_reason", [](const Context& c) { return vorlit_ctx_close_reason(c.handle()); },
          "Why close was called: CLOSE_NORMAL, CLOSE_ERROR or CLOSE_CANCELLED (CLOSE_NORMAL during open and "
          "process).")
      .def_property_readonly(
          "input_timestamp", [](const Context& c) { return vorlit_ctx_input_timestamp(c.handle()); },
          "The aligned timestamp of this invocation.")
      // Ports and inputs.
      .def(
          "input_id",
          [](const Context& c, const std::string& tag, uint64_t index) {
            return vorlit_ctx_input_id(c.handle(), tag.c_str(), index);
          },
          py::arg("tag"), py::arg("index") = 0,
          "The index of the input port with this tag and index within the tag (a port declared "
          "\"TAG:index:name\"), or INVALID_ID when the node has none.")
      .def(
          "output_id",
          [](const Context& c, const std::string& tag, uint64_t index) {
            return vorlit_ctx_output_id(c.handle(), tag.c_str(), index);
          },
          py::arg("tag"), py::arg("index") = 0,
          "The index of the output port with this tag and index within the tag, or INVALID_ID when the node has "
          "none.")
      .def("input_index",
           [](const Context& c, const std::string& name) { return vorlit_ctx_input_index(c.handle(), name.c_str()); },
           py::arg("name"),
          "The index of the input port of this name, or INVALID_ID when the node has no input port of that "
          "name.")
      .def("input_name",
           [](const Context& c, uint64_t port) { return py::str(vorlit_ctx_input_name(c.handle(), port)); },
           py::arg("port"),
          "The name of the input port at this index (\"\" for an index out of range).")
      .def("output_name",
           [](const Context& c, uint64_t port) { return py::str(vorlit_ctx_output_name(c.handle(), port)); },
           py::arg("port"),
          "The name of the output port at this index (\"\" for an index out of range).")
      .def(
          "input_is_empty", [](const Context& c, uint64_t port) { return vorlit_ctx_input_is_empty(c.handle(), port); },
          "Whether this input port has no packet this round.", py::arg("port"))
      .def(
          "input_is_done", [](const Context& c, uint64_t port) { return vorlit_ctx_input_is_done(c.handle(), port); },
          "Whether this input port is closed and drained.", py::arg("port"))
      .def(
          "input",
          [](Context& c, uint64_t index) -> PacketObject { return c.lend(vorlit_ctx_input(c.handle(), index)); },
          py::arg("index"), "Borrow the input packet at index (does not take it).")
      .def(
          "input_count", [](const Context& c, uint64_t index) { return vorlit_ctx_input_count(c.handle(), index); },
          py::arg("index"),
          "Number of packets at this input port this call (1 normally; the batch size under the `batch` policy).")
      .def(
          "input_at",
          [](Context& c, uint64_t index, uint64_t k) -> PacketObject {
            return c.lend(vorlit_ctx_input_at(c.handle(), index, k));
          },
          py::arg("index"), py::arg("k"),
          "Borrow the k-th packet at this input port (iterate a batch together with input_count).")
      .def(
          "take_input",
          [](const Context& c, uint64_t index) -> PacketObject {
            return wrap_owned(vorlit_ctx_take_input(c.handle(), index));
          },
          py::arg("index"), "Take the input packet at index (enables zero-copy in-place rewrite).")
      // Outputs.
      .def(
          "emit",
          [](const Context& c, uint64_t index, const py::object& value, std::optional<int64_t> ts) {
            // The handle first: an expired context must not take a Packet's
            // reference and then refuse to pass it on.
            VorlitContext* handle = c.handle();
            vorlit_ctx_emit(handle, index, to_packet(value, ts.value_or(kTsUnset)));
          },
          py::arg("index"), py::arg("value"), py::arg("ts") = py::none(),
          "Emit a packet on output port index (defaults to the input timestamp).")
      .def(
          "forward",
          [](const Context& c, uint64_t in_index, uint64_t out_index) {
            vorlit_ctx_forward(c.handle(), in_index, out_index);
          },
          py::arg("in_index"), py::arg("out_index"), "Zero-copy forward an input packet to an output port.")
      .def("set_next_timestamp_bound",
           [](const Context& c, uint64_t port, int64_t ts) { vorlit_ctx_set_next_ts_bound(c.handle(), port, ts); },
           py::arg("port"), py::arg("ts"),
          "Promise that the next packet on this output port has a timestamp of at least ts, so that downstream "
          "nodes waiting to align their inputs can go on without it.")
      .def(
          "new_buffer",
          [](const Context& c, const std::vector<int64_t>& shape, const py::object& dtype) {
            c.handle();
            return new_buffer_pair(shape, dtype);
          },
          py::arg("shape"), py::arg("dtype"),
          "Engine-side buffer allocation; returns (packet, writable numpy view) (zero-copy).")
      // Options and side packets.
      .def("has_option",
           [](const Context& c, const std::string& key) { return vorlit_ctx_has_option(c.handle(), key.c_str()); },
           py::arg("key"),
          "Whether the node options hold a value at this dotted key (for example \"filter.size\").")
      .def(
          "option_int",
          [](const Context& c, const std::string& key, int64_t def) {
            return vorlit_ctx_option_i64(c.handle(), key.c_str(), def);
          },
          py::arg("key"), py::arg("default") = 0, "Read an int node option.")
      .def(
          "option_float",
          [](const Context& c, const std::string& key, double def) {
            return vorlit_ctx_option_f64(c.handle(), key.c_str(), def);
          },
          py::arg("key"), py::arg("default") = 0.0, "Read a float node option.")
      .def(
          "option_bool",
          [](const Context& c, const std::string& key, bool def) {
            return vorlit_ctx_option_bool(c.handle(), key.c_str(), def);
          },
          py::arg("key"), py::arg("default") = false, "Read a bool node option.")
      .def(
          "option_str",
          [](const Context& c, const std::string& key, const std::string& def) {
            const char* text = vorlit_ctx_option_str(c.handle(), key.c_str(), def.c_str());
            // The default comes back as given: copy it whole (it may hold a NUL).
            if (text == nullptr || text == def.c_str()) {
              return py::str(def);
            }
            return py::str(text);
          },
          py::arg("key"), py::arg("default") = std::string(), "Read a str node option.")
      .def("option_int_array",
           [](const Context& c, const std::string& key) {
             VorlitContext* handle = c.handle();
             std::vector<int64_t> items(vorlit_ctx_option_count(handle, key.c_str()), 0);
             vorlit_ctx_option_i64_array(handle, key.c_str(), items.data(), items.size());
             return items;
           }, py::arg("key"),
          "The integers of the list at this dotted path of the node options (an empty list when there is none).")
      .def("option_float_array",
           [](const Context& c, const std::string& key) {
             VorlitContext* handle = c.handle();
             std::vector<double> items(vorlit_ctx_option_count(handle, key.c_str()), 0.0);
             vorlit_ctx_option_f64_array(handle, key.c_str(), items.data(), items.size());
             return items;
           }, py::arg("key"),
          "The numbers of the list at this dotted path of the node options (an empty list when there is none).")
      .def(
          "options_json",
          [](const Context& c) {
            const char* text = vorlit_ctx_options_json(c.handle());
            return py::str(text != nullptr ? text : "{}");
          },
          "The whole options block as a raw JSON string.")
      .def("require_option_int",
           [](const Context& c, const std::string& key) {
             int64_t value = 0;
             require_status(vorlit_ctx_require_option_i64(c.handle(), key.c_str(), &value), "require_option_int");
             return value;
           }, py::arg("key"),
          "The integer at this dotted path of the node options; raises ValueError when it is missing or not an "
          "integer.")
      .def("require_option_float",
           [](const Context& c, const std::string& key) {
             double value = 0.0;
             require_status(vorlit_ctx_require_option_f64(c.handle(), key.c_str(), &value), "require_option_float");
             return value;
           }, py::arg("key"),
          "The number at this dotted path of the node options; raises ValueError when it is missing or not a "
          "number.")
      .def("require_option_str",
           [](const Context& c, const std::string& key) {
             const char* value = nullptr;
             require_status(vorlit_ctx_require_option_str(c.handle(), key.c_str(), &value), "require_option_str");
             return py::str(value != nullptr ? value : "");
           }, py::arg("key"),
          "The text at this dotted path of the node options; raises (KeyError or ValueError, as the engine "
          "reports it) when it is missing or not text.")
      .def("has_side_packet",
           [](const Context& c, const std::string& name) {
             return vorlit_ctx_has_side_packet(c.handle(), name.c_str());
           }, py::arg("name"),
          "Whether a side packet of this name was set on the graph (or the runner).")
      .def(
          "side_packet",
          [](Context& c, const std::string& name) -> PacketObject {
            return c.lend(vorlit_ctx_side_packet(c.handle(), name.c_str()));
          },
          "Get a side packet (constant input).", py::arg("name"))
      // Control and diagnostics.
      .def(
          "log",
          [](const Context& c, int32_t level, const std::string& msg) {
            vorlit_ctx_log(c.handle(), static_cast<uint32_t>(level), msg.c_str());
          },
          py::arg("level"), py::arg("msg"), "Write an engine log line.")
      .def(
          "set_error", [](const Context& c, const std::string& msg) { vorlit_ctx_set_error(c.handle(), msg.c_str()); },
          "Store a text as this call's error. The call still succeeds when the method returns normally; a method "
          "fails only by raising, and the exception's text then replaces this one.", py::arg("msg"))
      .def(
          "source_done", [](const Context& c) { vorlit_ctx_source_done(c.handle()); },
          "Source kernel (0 inputs): signal it has produced all its data -- the engine stops invoking it and closes "
          "its outputs, ending the graph.")
      .def(
          "source_yield",
          [](const Context& c, double delay_seconds) {
            VorlitContext* handle = c.handle();
            vorlit_ctx_source_yield(handle, delay_to_ms(delay_seconds));
          },
          py::arg("delay_seconds") = 0.0, "Source kernel (0 inputs): release the worker and retry after the delay.")
      .def(
          "counter_add",
          [](const Context& c, const std::string& name, int64_t delta) {
            vorlit_ctx_counter_add(c.handle(), name.c_str(), delta);
          },
          py::arg("name"), py::arg("delta") = 1, "Add to a self-reported counter (for diagnostics).");
  install_fast_members(cls);
}

}  // namespace vorlit_python
