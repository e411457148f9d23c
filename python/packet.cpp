/*
 * Keeps the reference bookkeeping behind the Python Packet class and turns Python values into
 * packets the engine can consume. A value on its way to the engine goes through to_packet, where a
 * Packet gives up or clones its reference in hand_over, a plain value is converted by its type,
 * and an ndarray is adopted in place. The state decides what a Packet may still do, and words,
 * readable and rewritable check it before the bound methods use the engine value. Arrays over a
 * buffer are tracked weakly, so expire and hand_over can fence live ones before their reference
 * goes away.
 */
#include "packet.hpp"

#include <Python.h>
#include <pybind11/typing.h>

#include <stdexcept>
#include <string>

#include "module.hpp"
#include "numpy_bridge.hpp"

namespace vorlit_python {

namespace {

constexpr const char* kHandedOver = "packet was already handed to the engine";
constexpr const char* kExpired = "borrowed packet used after its call returned";

constexpr const char* kUnsupportedValue =
    "can only send a Packet or a built-in type (int/float/bool/str/bytes/ndarray). Python kernels cannot put "
    "arbitrary Python objects into the dataflow; for structured data use an N\u00d7K ndarray or a JSON string";

// Passes the length beside the pointer, so NUL bytes inside the value count as data: b"a\0b" goes
// over as 3 bytes. The pointer leads into the bytes object itself, which has to stay alive through
// the call.
VorlitPacket bytes_packet(const py::handle& value, int64_t ts) {
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(value.ptr(), &data, &length) != 0) {
    throw py::error_already_set();
  }
  return vorlit_packet_from_bytes(data, static_cast<size_t>(length), ts);
}

// UTF-8 of a str (or the bytes of bytes and bytearray, as pybind11's text
// conversion takes them), cut at the first NUL by the C function.
VorlitPacket str_packet(const std::string& text, int64_t ts) { return vorlit_packet_from_str(text.c_str(), ts); }

// The Python object that wraps `packet` (pybind11 finds the existing one).
py::object self_of(Packet& packet) { return py::cast(&packet, py::return_value_policy::reference); }

}  // namespace

// Only an Owned packet has a reference in value_ to give back. A borrowed one's belongs to the
// lender and a handed-over one's to the engine, so dropping either here would release it twice.
Packet::~Packet() {
  if (state_ == State::Owned) {
    vorlit_packet_drop(&value_);
  }
  // The references kept by fence_arrays are separate from value_, so they are dropped whatever
  // state the packet ended in.
  for (VorlitPacket& kept : kept_) {
    vorlit_packet_drop(&kept);
  }
}

// Takes over the reference in `value` without cloning it. The constructor has already set the
// state to Owned, so the destructor will drop it unless hand_over passes it on first.
std::unique_ptr<Packet> Packet::owning(VorlitPacket value) {
  auto packet = std::make_unique<Packet>();
  packet->value_ = value;
  return packet;
}

// No reference is taken, so expire has to be called before the lent words stop being valid.
std::unique_ptr<Packet> Packet::borrowing(VorlitPacket value) {
  auto packet = std::make_unique<Packet>();
  packet->value_ = value;
  packet->state_ = State::Borrowed;
  return packet;
}

const VorlitPacket& Packet::words() const {
  if (state_ == State::Expired) {
    throw std::runtime_error(kExpired);
  }
  return value_;
}

// Changes only the copy of the words held here; what the engine received from an earlier hand_over
// keeps its timestamp. words() is called just for its expiry check.
void Packet::set_timestamp(int64_t ts) {
  (void)words();
  value_.timestamp = ts;
}

// A payload read follows the data pointer, and after a hand-over this object no longer holds the
// reference that keeps that memory alive. Expired packets are refused by words(), with their own
// message.
const VorlitPacket& Packet::readable() const {
  if (state_ == State::HandedOver) {
    throw std::runtime_error(kHandedOver);
  }
  return words();
}

// Does nothing for a packet that rewritable turned into an Owned one during the call, so such a
// packet stays usable after the loan ends.
void Packet::expire() {
  if (state_ != State::Borrowed) {
    return;
  }
  // The clone has to be taken while the lent words are still valid, hence before the state changes
  // and before the lender takes them back. Without a live array no reference is taken at all.
  if (!is_empty() && has_live_arrays()) {
    fence_arrays(vorlit_packet_clone(&value_));
  }
  state_ = State::Expired;
}

// Moves a non-empty borrowed packet to Owned, after which expire leaves it alone and the
// destructor drops the clone. An owned or empty packet gets its words back with the state
// unchanged.
VorlitPacket& Packet::rewritable() {
  if (state_ == State::HandedOver) {
    throw std::runtime_error(kHandedOver);
  }
  (void)words();
  if (state_ == State::Borrowed && !is_empty()) {
    // The lent words are the engine's; rewriting them would give back a
    // reference never taken. Work on a reference of our own instead.
    VorlitPacket own = vorlit_packet_clone(&value_);
    // The source is not empty here, so a null data word can only mean that the clone failed.
    // Throwing before value_ is assigned leaves the packet borrowed as it was.
    if (own.data == nullptr) {
      throw std::runtime_error(failure_text("clone failed: "));
    }
    value_ = own;
    state_ = State::Owned;
  }
  return value_;
}

// An owned packet with a payload can be sent once. A borrowed one can be sent repeatedly while the
// loan lasts, because each send returns a fresh clone and the state stays Borrowed. An empty one
// has no reference to give up, so it also keeps its state.
VorlitPacket Packet::hand_over(int64_t ts) {
  if (state_ == State::HandedOver) {
    throw std::runtime_error(kHandedOver);
  }
  (void)words();
  // With a stored timestamp of 5, a ts of 9 makes this object and the returned words say 9, while
  // kTsUnset leaves the 5. It is written before the clone below so that a borrowed packet is
  // cloned from the updated words.
  if (ts != kTsUnset) {
    value_.timestamp = ts;
  }
  if (is_empty()) {
    return value_;
  }
  if (state_ == State::Borrowed) {
    VorlitPacket own = vorlit_packet_clone(&value_);
    if (own.data == nullptr) {
      throw std::runtime_error(failure_text("clone failed: "));
    }
    return own;
  }
  // The reference in value_ is about to leave, so live arrays need a second one. This must happen
  // before the return, after which the consumer may release the buffer or pass it on.
  if (has_live_arrays()) {
    fence_arrays(vorlit_packet_clone(&value_));
  }
  state_ = State::HandedOver;
  // Exclusive use of the buffer ends with the hand-over, so the mark that permits writing in place
  // must not survive it.
  own_writable_ = false;
  return value_;
}

// Dead entries are pruned on each call so the list cannot grow with use: after 1000 views that
// were each dropped at once, it holds one entry, not 1000.
void Packet::track_array(const py::handle& array, bool writable) {
  std::erase_if(arrays_, [](const TrackedArray& t) { return t.ref().is_none(); });
  arrays_.push_back(TrackedArray{py::weakref(array), writable});
}

// Also changes the list: entries whose weak reference yields None are removed first, so what
// remains is alive at this moment. Calling a weak reference runs Python code, so the interpreter
// lock must be held.
bool Packet::has_live_arrays() {
  std::erase_if(arrays_, [](const TrackedArray& t) { return t.ref().is_none(); });
  return !arrays_.empty();
}

// Read-only arrays keep their flag but rest on the kept reference just like the writable ones,
// which is why the whole list can be forgotten afterwards.
void Packet::fence_arrays(VorlitPacket reference) {
  kept_.push_back(reference);
  for (const TrackedArray& tracked : arrays_) {
    py::object array = tracked.ref();
    // An array may have died since it was tracked. For a live one, `array` is a strong reference
    // that keeps it from going while its flag is cleared.
    if (tracked.writable && !array.is_none()) {
      clear_writeable(array);
    }
  }
  // Once these are forgotten, has_live_arrays is false until a new array is tracked, so a later
  // hand_over or expire takes no further reference for them.
  arrays_.clear();
}

py::object wrap_owned(VorlitPacket value) { return py::cast(Packet::owning(value)); }

int64_t int64_of(py::handle value, const char* arg) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // Overflow is reported through the flag without a Python exception, so the error is raised here
  // and can name the argument. For example, 2**63 sets the flag, while 2**63 - 1 is converted.
  if (overflow != 0) {
    const std::string text = std::string(arg) +
                             ": int out of range for a signed 64-bit integer (accepted: -9223372036854775808 to "
                             "9223372036854775807)";
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    throw py::error_already_set();
  }
  // -1 is both a valid result and the error mark, and only a pending Python exception tells them
  // apart. A plain -1 has none and is returned.
  if (v == -1 && PyErr_Occurred() != nullptr) {
    throw py::error_already_set();
  }
  return static_cast<int64_t>(v);
}

// The first matching test decides, so their order is part of the behaviour. `arg` appears only in
// the integer range error.
VorlitPacket to_packet(py::handle value, int64_t ts, const char* arg) {
  if (py::isinstance<Packet>(value)) {
    return value.cast<Packet&>().hand_over(ts);
  }
  // The built-in types first: no object is both one of them and an ndarray,
  // and plain values then never look NumPy up (whose first lookup hands the
  // interpreter lock around through pybind11, which the interpreter may end
  // at exit).
  PyObject* raw = value.ptr();
  // bool is a subclass of int in Python, so this test has to come before the integer one;
  // otherwise True would be sent as the integer 1.
  if (PyBool_Check(raw)) {
    return vorlit_packet_from_bool(raw == Py_True, ts);
  }
  if (PyLong_Check(raw)) {
    return vorlit_packet_from_i64(int64_of(value, arg), ts);
  }
  // Subclasses match too, so a numpy.float64 is taken here. A numpy.int64 is no subclass of int
  // and no ndarray, so it falls through to the TypeError at the end.
  if (PyFloat_Check(raw)) {
    return vorlit_packet_from_f64(PyFloat_AsDouble(raw), ts);
  }
  if (PyBytes_Check(raw)) {
    return bytes_packet(value, ts);
  }
  if (PyUnicode_Check(raw)) {
    // UnicodeEncodeError for a str that has no UTF-8 form (lone surrogates).
    const char* text = PyUnicode_AsUTF8(raw);
    if (text == nullptr) {
      throw py::error_already_set();
    }
    return vorlit_packet_from_str(text, ts);
  }
  // The ndarray test below already uses NumPy's array interface, so it must be loaded first.
  ensure_numpy();
  if (py::isinstance<py::array>(value)) {
    return adopt_ndarray(value, ts);
  }
  throw py::type_error(kUnsupportedValue);
}

// What Packet.metadata returns, as its signature says.
using MetadataResult = py::typing::Optional<py::typing::Union<py::bool_, py::int_, py::float_, py::str>>;

// Which accessor a member uses sets when it works: words() also serves handed-over packets,
// readable() refuses them, and rewritable() additionally gives a borrowed packet its own
// reference. A new member that follows the data pointer needs one of the last two.
void register_packet(py::module_& m) {
  py::class_<Packet>(m, "Packet",
                     "Immutable timestamped data packet; passed by reference across kernels (clone only bumps the "
                     "refcount, no data copy).")
      .def(py::init<>(), "An empty packet: no payload, timestamp TS_UNSET. Make packets with values from the from_* "
                         "factories, or let a send or emit convert a plain value.")
      .def_property(
          "timestamp", [](const Packet& p) { return p.words().timestamp; },
          [](Packet& p, int64_t ts) { p.set_timestamp(ts); }, "Packet timestamp (int).")
      .def_property_readonly(
          "is_empty", [](const Packet& p) { return p.words().data == nullptr; }, "Whether this is an empty packet.")
      .def_property_readonly(
          "type_id", [](const Packet& p) { return p.words().type_id; }, "Payload type id.")
      .def_property_readonly(
          "type_name", [](const Packet& p) { return py::str(vorlit_type_name(p.words().type_id)); },
          "Human-readable payload type name.")
      .def(
          "as_int",
          [](const Packet& p) -> py::typing::Optional<py::int_> {
            int64_t v = 0;
            // A spent or expired packet raises in readable(), so None is left to mean that the
            // payload is not of the requested type. The other as_* readers of plain values work
            // the same way.
            if (!vorlit_packet_as_i64(&p.readable(), &v)) {
              return py::none();
            }
            return py::int_(v);
          },
          "Read the int payload; None on type mismatch.")
      .def(
          "set_metadata",
          [](Packet& p, const std::string& key, const py::object& value) {
            PyObject* raw = value.ptr();
            uint32_t status;
            // As in to_packet, bool is tested before int because True is also an int.
            if (PyBool_Check(raw)) {
              status = vorlit_packet_set_metadata_bool(&p.rewritable(), key.c_str(), raw == Py_True);
            } else if (PyLong_Check(raw)) {
              // Converted before rewritable() is called, so an int out of range raises while a
              // borrowed packet is still borrowed and unchanged.
              const int64_t v = int64_of(value, "value");
              status = vorlit_packet_set_metadata_i64(&p.rewritable(), key.c_str(), v);
            } else if (PyFloat_Check(raw)) {
              status = vorlit_packet_set_metadata_f64(&p.rewritable(), key.c_str(), PyFloat_AsDouble(raw));
            } else if (PyUnicode_Check(raw)) {
              const auto text = value.cast<std::string>();
              status = vorlit_packet_set_metadata_str(&p.rewritable(), key.c_str(), text.c_str());
            } else {
              throw py::type_error("metadata value must be bool, int, float, or str");
            }
            if (status != VORLIT_OK) {
              throw std::runtime_error(vorlit_last_error());
            }
          },
          py::arg("key"), py::arg("value"),
          "Attach a metadata entry (bool, int, float or str) to this packet under key, replacing an earlier "
          "one; a packet shared with others gets a metadata map of its own first, so their view does not "
          "change.")
      .def(
          "metadata",
          [](const Packet& p, const std::string& key) -> MetadataResult {
            // Asks one typed getter after another, and the first that answers true decides the
            // Python type returned. When all four answer false the result is None.
            const VorlitPacket& w = p.readable();
            bool b = false;
            if (vorlit_packet_metadata_bool(&w, key.c_str(), &b)) {
              return py::bool_(b);
            }
            int64_t i = 0;
            if (vorlit_packet_metadata_i64(&w, key.c_str(), &i)) {
              return py::int_(i);
            }
            double f = 0;
            if (vorlit_packet_metadata_f64(&w, key.c_str(), &f)) {
              return py::float_(f);
            }
            const char* s = nullptr;
            if (vorlit_packet_metadata_str(&w, key.c_str(), &s)) {
              return py::str(s);
            }
            return py::none();
          },
          py::arg("key"),
          "The metadata value stored under key (bool, int, float or str), or None when the packet has none.")
      .def(
          "has_metadata",
          [](const Packet& p, const std::string& key) {
            return vorlit_packet_has_metadata(&p.readable(), key.c_str());
          },
          py::arg("key"),
          "Whether the packet carries a metadata entry under key.")
      .def(
          "remove_metadata",
          [](Packet& p, const std::string& key) { return vorlit_packet_remove_metadata(&p.rewritable(), key.c_str()); },
          py::arg("key"),
          "Remove the metadata entry under key; returns whether there was one.")
      .def("metadata_keys",
           [](const Packet& p) {
             const VorlitPacket& w = p.readable();
             const size_t count = vorlit_packet_metadata_count(&w);
             py::list keys;
             for (size_t i = 0; i < count; ++i) {
               if (const char* key = vorlit_packet_metadata_key_at(&w, i)) {
                 keys.append(py::str(key));
               }
             }
             return keys;
           },
          "The keys of the packet's metadata entries, in key order.")
      .def(
          "as_float",
          [](const Packet& p) -> py::typing::Optional<py::float_> {
            double v = 0;
            if (!vorlit_packet_as_f64(&p.readable(), &v)) {
              return py::none();
            }
            return py::float_(v);
          },
          "Read the float payload; None on type mismatch.")
      .def(
          "as_bool",
          [](const Packet& p) -> py::typing::Optional<py::bool_> {
            bool v = false;
            if (!vorlit_packet_as_bool(&p.readable(), &v)) {
              return py::none();
            }
            return py::bool_(v);
          },
          "Read the bool payload; None on type mismatch.")
      .def(
          "as_str",
          [](const Packet& p) -> py::typing::Optional<py::str> {
            const char* v = nullptr;
            if (!vorlit_packet_as_str(&p.readable(), &v)) {
              return py::none();
            }
            return py::str(v);
          },
          "Read the str payload; None on type mismatch.")
      .def(
          "as_bytes",
          [](const Packet& p) -> py::typing::Optional<py::bytes> {
            const uint8_t* data = nullptr;
            size_t length = 0;
            if (!vorlit_packet_as_bytes(&p.readable(), &data, &length)) {
              return py::none();
            }
            // Copies `length` bytes into a new Python object, so the result does not depend on the
            // packet staying alive and keeps any NUL bytes.
            return py::bytes(reinterpret_cast<const char*>(data), length);
          },
          "Read the bytes payload; None on type mismatch.")
      .def(
          "as_numpy", [](Packet& p) { return packet_as_numpy(p, self_of(p)); },
          "Read-only numpy view (zero-copy); valid only while this packet is alive")
      .def(
          "make_mutable", [](Packet& p) { return packet_make_mutable(p, self_of(p)); },
          "Writable numpy view (copy-on-write: zero-copy when exclusively owned). Arrays made earlier over this "
          "packet, and views derived from them, keep their memory alive; once the packet is sent on or its buffer "
          "replaced, the arrays it made turn read-only, while views derived from them before keep their flag")
      .def("__repr__",
           [](const Packet& p) {
             const char* text = vorlit_packet_debug_string(&p.words());
             // Copied into a std::string, with a fixed text standing in when the engine returns
             // null, since a std::string cannot be built from a null pointer.
             return std::string(text != nullptr ? text : "Packet{?}");
           },
          "A short description of the packet: its payload type and timestamp.")
      .def_static(
          "from_int", [](int64_t value, int64_t ts) { return Packet::owning(vorlit_packet_from_i64(value, ts)); },
          py::arg("value"), py::arg("ts") = kTsUnset, "Make a packet from an int.")
      .def_static(
          "from_float", [](double value, int64_t ts) { return Packet::owning(vorlit_packet_from_f64(value, ts)); },
          py::arg("value"), py::arg("ts") = kTsUnset, "Make a packet from a float.")
      .def_static(
          "from_bool", [](bool value, int64_t ts) { return Packet::owning(vorlit_packet_from_bool(value, ts)); },
          py::arg("value"), py::arg("ts") = kTsUnset, "Make a packet from a bool.")
      .def_static(
          "from_str",
          [](const std::string& value, int64_t ts) { return Packet::owning(str_packet(value, ts)); },
          py::arg("value"), py::arg("ts") = kTsUnset, "Make a packet from a str.")
      .def_static(
          "from_bytes",
          [](const py::bytes& value, int64_t ts) { return Packet::owning(bytes_packet(value, ts)); },
          py::arg("value"), py::arg("ts") = kTsUnset, "Make a packet from bytes.")
      .def_static(
          "from_numpy", [](const py::array& array, int64_t ts) { return Packet::owning(adopt_ndarray(array, ts)); },
          py::arg("array"), py::arg("ts") = kTsUnset,
          "Adopt a numpy array without copying; it stays read-only until the final packet reference is released");
}

}  // namespace vorlit_python
