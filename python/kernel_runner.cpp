// `KernelRunner`: one registered kernel driven by hand, without a graph.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "module.hpp"
#include "packet.hpp"

namespace vorlit_python {

namespace {

class KernelRunner {
 public:
  explicit KernelRunner(VorlitKernelRunner* handle) noexcept : handle_(handle) {}
  ~KernelRunner() { vorlit_kernel_runner_free(handle_); }  // closes an open kernel first
  KernelRunner(const KernelRunner&) = delete;
  KernelRunner& operator=(const KernelRunner&) = delete;

  VorlitKernelRunner* handle() const noexcept { return handle_; }

  // Held by every method for its whole call. The engine runner serves one
  // call at a time, but a Python kernel running inside a call lets other
  // Python threads in, and may itself call the runner that is calling it:
  // such a call is refused instead of entering the runner twice. The flag is
  // read and written only under the interpreter lock, which every method
  // holds from start to end.
  class Call {
   public:
    explicit Call(KernelRunner& runner) : runner_(runner) {
      if (runner.busy_) {
        throw std::runtime_error("KernelRunner is busy");
      }
      runner.busy_ = true;
    }
    ~Call() { runner_.busy_ = false; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    KernelRunner& runner_;
  };

 private:
  VorlitKernelRunner* handle_;
  bool busy_ = false;
};

// The side packets argument: any mapping of names to values, checked by the
// constructor (a non-mapping raises TypeError before any runner is made).
class SidePackets : public py::object {
 public:
  using py::object::object;
  static bool check_(py::handle h) { return h.ptr() != nullptr; }
};

std::unique_ptr<KernelRunner> make_runner(const std::string& kernel, uint64_t input_ports, uint64_t output_ports,
                                          const py::object& options, const SidePackets& side_packets_in) {
  // Any mapping: a dict as it is, another mapping through its items(),
  // taken before the runner exists so a refused one makes none.
  py::dict side_packets;
  if (PyDict_Check(side_packets_in.ptr())) {
    side_packets = py::reinterpret_borrow<py::dict>(side_packets_in);
  } else if (py::isinstance(side_packets_in, py::module_::import("collections.abc").attr("Mapping"))) {
    side_packets = py::dict(side_packets_in.attr("items")());
  } else {
    throw py::type_error(std::string("side_packets must be a mapping of names to values, not ") +
                         Py_TYPE(side_packets_in.ptr())->tp_name);
  }
  VorlitKernelRunner* handle = vorlit_kernel_runner_new(kernel.c_str(), input_ports, output_ports);
  if (handle == nullptr) {
    throw std::runtime_error(failure_text("KernelRunner failed: "));
  }
  // Owned from here on: any exception below frees the runner on its way out.
  auto runner = std::make_unique<KernelRunner>(handle);
  if (!options.is_none()) {
    const auto json = py::module_::import("json").attr("dumps")(options).cast<std::string>();
    raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_set_options_json(handle, json.c_str())),
                     "KernelRunner.set_options");
  }
  for (const auto& [key, value] : side_packets) {
    if (!PyUnicode_Check(key.ptr())) {
      throw py::type_error(std::string("side_packets: keys must be str, not ") + Py_TYPE(key.ptr())->tp_name);
    }
    const auto name = key.cast<std::string>();
    const std::string arg = "side_packets['" + name + "']";
    const VorlitPacket packet = to_packet(value, kTsUnset, arg.c_str());
    raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_set_side_packet(handle, name.c_str(), packet)),
                     "KernelRunner.set_side_packet");
  }
  return runner;
}

void close_runner(KernelRunner& runner) {
  const KernelRunner::Call call(runner);
  raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_close(runner.handle())), "KernelRunner.close");
}

}  // namespace

}  // namespace vorlit_python

namespace pybind11::detail {
template <>
struct handle_type_name<vorlit_python::SidePackets> {
  static constexpr auto name = const_name("Mapping[str, object]");
};
}  // namespace pybind11::detail

namespace vorlit_python {

void register_kernel_runner(py::module_& m) {
  py::class_<KernelRunner>(m, "KernelRunner", "Single-kernel test harness; does not create a Graph.")
      .def(py::init(&make_runner), py::arg("kernel"), py::arg("input_ports") = 1, py::arg("output_ports") = 1,
           py::arg("options") = py::none(), py::arg("side_packets") = py::dict(),
           "Make a runner for the kernel registered under this name with the given numbers of input and output "
           "ports. options (any object json.dumps accepts) become the node options; side_packets maps names to "
           "values (int, float, bool, str, bytes, ndarray or Packet) given to the kernel as side packets. The "
           "kernel's contract and constructor run here; it is opened by start() or the first process().")
      .def("start",
           [](KernelRunner& r) {
             const KernelRunner::Call call(r);
             raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_start(r.handle())), "KernelRunner.start");
           },
          "Open the kernel (its open method); a second start does nothing. Raises KernelError when open fails "
          "and ValueError when a required side packet is missing.")
      .def("__enter__", [](KernelRunner& r) -> KernelRunner& { return r; }, py::return_value_policy::reference,
          "Return the runner itself (not started) for a with-block, which closes it on the way out.")
      .def("__exit__", [](KernelRunner& r, const py::args&) { close_runner(r); },
          "Close the runner at the end of a with-block; an exception raised in the block goes on.")
      .def(
          "add_input",
          [](KernelRunner& r, uint64_t port, const py::object& value, std::optional<int64_t> ts) {
            // Before the conversion: a refused call must not take a Packet's reference.
            const KernelRunner::Call call(r);
            const VorlitPacket packet = to_packet(value, ts.value_or(kTsUnset));
            raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_add_input(r.handle(), port, packet)),
                             "KernelRunner.add_input");
          },
          py::arg("port"), py::arg("value"), py::arg("ts") = py::none(),
          "Stage a value (int, float, bool, str, bytes, ndarray or Packet) on an input port for the next "
          "process(); ts defaults to TS_UNSET. One value per port per process().")
      .def(
          "process",
          [](KernelRunner& r, int64_t timestamp) {
            const KernelRunner::Call call(r);
            raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_process(r.handle(), timestamp)),
                             "KernelRunner.process");
          },
          py::arg("timestamp"),
          "Run one process call of the kernel on the staged inputs at this timestamp, on this thread; raises "
          "KernelError when the kernel fails (with the kernel's exception as cause) and KeyboardInterrupt when "
          "Ctrl-C interrupted it.")
      .def(
          "try_next",
          [](KernelRunner& r, uint64_t port) -> py::typing::Optional<Packet> {
            const KernelRunner::Call call(r);
            VorlitPacket out{};
            const auto status = static_cast<int32_t>(vorlit_kernel_runner_try_next(r.handle(), port, &out));
            if (status == VORLIT_ERR_WOULD_BLOCK) {
              return py::none();
            }
            raise_for_status(status, "KernelRunner.try_next");
            return wrap_owned(out);
          },
          py::arg("port") = 0,
          "Take the oldest output the kernel queued on this output port as an owned Packet, or None when there "
          "is none.")
      .def("close", &close_runner,
          "Close the kernel (its close method) and queue its final outputs, which try_next still hands out. "
          "Closing again does nothing.");
}

}  // namespace vorlit_python
