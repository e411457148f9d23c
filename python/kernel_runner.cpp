// `KernelRunner`: one registered kernel driven by hand, without a graph.
#include <pybind11/stl.h>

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

std::unique_ptr<KernelRunner> make_runner(const std::string& kernel, uint64_t input_ports, uint64_t output_ports,
                                          const py::object& options, const py::dict& side_packets) {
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

void register_kernel_runner(py::module_& m) {
  py::class_<KernelRunner>(m, "KernelRunner", "Single-kernel test harness; does not create a Graph.")
      .def(py::init(&make_runner), py::arg("kernel"), py::arg("input_ports") = 1, py::arg("output_ports") = 1,
           py::arg("options") = py::none(), py::arg("side_packets") = py::dict())
      .def("start",
           [](KernelRunner& r) {
             const KernelRunner::Call call(r);
             raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_start(r.handle())), "KernelRunner.start");
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](KernelRunner& r, const py::args&) { close_runner(r); })
      .def(
          "add_input",
          [](KernelRunner& r, uint64_t port, const py::object& value, std::optional<int64_t> ts) {
            // Before the conversion: a refused call must not take a Packet's reference.
            const KernelRunner::Call call(r);
            const VorlitPacket packet = to_packet(value, ts.value_or(kTsUnset));
            raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_add_input(r.handle(), port, packet)),
                             "KernelRunner.add_input");
          },
          py::arg("port"), py::arg("value"), py::arg("ts") = py::none())
      .def(
          "process",
          [](KernelRunner& r, int64_t timestamp) {
            const KernelRunner::Call call(r);
            raise_for_status(static_cast<int32_t>(vorlit_kernel_runner_process(r.handle(), timestamp)),
                             "KernelRunner.process");
          },
          py::arg("timestamp"))
      .def(
          "try_next",
          [](KernelRunner& r, uint64_t port) -> py::object {
            const KernelRunner::Call call(r);
            VorlitPacket out{};
            const auto status = static_cast<int32_t>(vorlit_kernel_runner_try_next(r.handle(), port, &out));
            if (status == VORLIT_ERR_WOULD_BLOCK) {
              return py::none();
            }
            raise_for_status(status, "KernelRunner.try_next");
            return wrap_owned(out);
          },
          py::arg("port") = 0)
      .def("close", &close_runner);
}

}  // namespace vorlit_python
