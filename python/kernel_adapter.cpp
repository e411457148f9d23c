// Python classes as kernels: `register_kernel` and the six entry points the
// engine drives every Python kernel through.
//
// Each entry runs its Python part under the interpreter lock, taken through
// `call_python` on whichever engine thread calls it (the thread's kept thread
// state makes that one lock hand-over). A Python kernel fails a call only by
// raising; the exception's text (type, message and traceback, as pybind11
// formats it) becomes the call's error. Nothing Python raises reaches the
// engine.
//
// Lent objects: the `Contract` or `Context` made for a call wraps a handle the
// engine lends for that call only, so each is expired when the call returns,
// whatever the kernel kept of it.
//
// Finalization: once `call_python` can no longer enter Python (the exit hook
// closed it to this thread, or the interpreter is gone), the entries skip
// Python: open, process and close fail with "Python interpreter is
// finalizing", create gives no instance and destroy leaves the instance to the
// interpreter's teardown.
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "callback.hpp"
#include "context.hpp"
#include "contract.hpp"
#include "graph_record.hpp"
#include "module.hpp"
#include "numpy_bridge.hpp"

namespace vorlit_python {

namespace {

constexpr const char* kFinalizing = "Python interpreter is finalizing";

// Attribute names, interned once at module initialisation so that the
// per-call lookups neither make a string nor hash one. Never released: they
// may be used until the process ends.
struct MethodNames {
  PyObject* get_contract = nullptr;
  PyObject* open = nullptr;
  PyObject* process = nullptr;
  PyObject* close = nullptr;
};
MethodNames method_names;

PyObject* intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) {
    throw py::error_already_set();
  }
  return name;
}

// The attribute `name` of `object`, or null when it has none. A lookup that
// raises counts as none, like hasattr(). A missing attribute makes no
// exception object, so a kernel without the method pays only the lookup.
py::object lookup(PyObject* object, PyObject* name) {
  PyObject* found = nullptr;
  if (_PyObject_LookupAttr(object, name, &found) < 0) {
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(found);
}

// Whether `object.name` is surely a function its class defines, found
// without running any Python: the type keeps the usual attribute lookup
// and defines `name` as a plain function (a non-data descriptor whose
// binding cannot fail). An instance attribute of that name would still win,
// as it does for the call by name that follows.
bool plain_method(PyObject* object, PyObject* name) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_getattro != PyObject_GenericGetAttr) {
    return false;
  }
  PyObject* found = _PyType_Lookup(type, name);  // borrowed; sets no error
  return found != nullptr && PyFunction_Check(found);
}

// Whether this function's reference is the only way to reach `object`: no
// other reference and no weak reference to it.
bool unshared(PyObject* object) noexcept {
  if (Py_REFCNT(object) != 1) {
    return false;
  }
  const Py_ssize_t offset = Py_TYPE(object)->tp_weaklistoffset;
  if (offset == 0) {
    return true;  // the type takes no weak references
  }
  return offset > 0 && *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset) == nullptr;
}

// Expires a lent object however the call that lent it ends.
template <class Lent>
class ExpireOnReturn {
 public:
  explicit ExpireOnReturn(Lent* lent) noexcept : lent_(lent) {}
  ~ExpireOnReturn() { lent_->expire(); }
  ExpireOnReturn(const ExpireOnReturn&) = delete;
  ExpireOnReturn& operator=(const ExpireOnReturn&) = delete;

 private:
  Lent* lent_;
};

}  // namespace

// The holder of one registration; its address is the registration's user
// data. Never freed: the engine keeps registrations for the life of the
// process, and with them this class reference.
struct PythonKernelClass {
  PyObject* cls;
};

// Every holder made so far, kept reachable. Only the list's own storage goes
// at exit; the holders and their class references stay. Touched only under
// the interpreter lock.
std::vector<PythonKernelClass*>& registered_kernel_classes() {
  static std::vector<PythonKernelClass*> holders;
  return holders;
}

// One kernel instance (the object the class call returned), owned by the
// engine's kernel instance from create to destroy.
//
// `spare` is the `Context` object of an earlier call that nobody kept: a
// kernel cannot tell it from a new one (it has no attributes of its own and
// no weak reference to it survives), so the next call on this instance lends
// it the new handle instead of making and freeing a wrapper every call. Taken
// and put back under the interpreter lock; calls in flight at once on one
// instance find it taken and make their own.
struct PythonKernelInstance {
  PyObject* instance = nullptr;
  // What the last finished process call asked new_buffer for first (large
  // buffers only), and whether the call before asked the same: only then is
  // the next call's buffer made before it takes the interpreter lock, so a
  // kernel whose buffers change shape from call to call wastes none. Read and
  // written without the interpreter lock, by any engine thread. `requested`
  // is false while `request` is empty, so that the calls of a kernel that
  // makes no large buffers never take the mutex.
  std::mutex request_mutex;
  BufferRequest request;
  bool request_repeated = false;
  std::atomic<bool> requested{false};
  const GraphRecord* graph = nullptr;  // the graph it was created for; null under a KernelRunner
  PyObject* spare = nullptr;     // strong reference, or null
  Context* spare_context = nullptr;  // the Context inside `spare`
};

struct PythonKernelAdapter {
  static void* Create(void* user_data);
  static void GetContract(void* user_data, VorlitContract* contract);
  static int32_t Open(void* state, VorlitContext* context) { return CallMethod(state, context, method_names.open); }
  static int32_t Process(void* state, VorlitContext* context) {
    return CallMethod(state, context, method_names.process);
  }
  static int32_t Close(void* state, VorlitContext* context) {
    return CallMethod(state, context, method_names.close);
  }
  static void Destroy(void* state);

  static int32_t CallMethod(void* state, VorlitContext* context, PyObject* name);
};

const vorlit_kernel_vtable python_kernel_vtable = {
    &PythonKernelAdapter::Create, &PythonKernelAdapter::GetContract, &PythonKernelAdapter::Open,
    &PythonKernelAdapter::Process, &PythonKernelAdapter::Close,      &PythonKernelAdapter::Destroy,
};

// Not noexcept, like every entry point: a thread cancellation's forced unwind
// must pass through to the engine's frames.
void* PythonKernelAdapter::Create(void* user_data) {
  auto* holder = static_cast<PythonKernelClass*>(user_data);
  PythonKernelInstance* cell = nullptr;
  // A raising class call is reported through the unraisable hook by
  // call_python; the engine then keeps a null state and fails its calls.
  call_python("vorlit: Python kernel construction failed", [&] {
    auto made = std::make_unique<PythonKernelInstance>();
    // Created while its graph is built, on the thread that builds it.
    made->graph = graph_being_built();
    made->instance = PyObject_CallNoArgs(holder->cls);
    if (made->instance == nullptr) {
      throw py::error_already_set();
    }
    cell = made.release();
  });
  return cell;
}

void PythonKernelAdapter::GetContract(void* user_data, VorlitContract* contract) {
  auto* holder = static_cast<PythonKernelClass*>(user_data);
  const bool entered = call_python("vorlit: Python GetContract failed", [&] {
    // Looked up on the class: get_contract runs before any instance exists.
    py::object method = lookup(holder->cls, method_names.get_contract);
    if (!method) {
      return;  // every port any type, nothing required
    }
    auto lent = std::make_unique<Contract>(contract);
    Contract* raw = lent.get();
    py::object wrapper = py::cast(std::move(lent));
    ExpireOnReturn<Contract> expire(raw);
    try {
      auto result = py::reinterpret_steal<py::object>(PyObject_CallOneArg(method.ptr(), wrapper.ptr()));
      if (!result) {
        throw py::error_already_set();
      }
    } catch (py::error_already_set& e) {
      const std::string text = kernel_error_text(e);
      vorlit_contract_set_error(contract, text.c_str());
      remember_kernel_exception(text, e.value());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      vorlit_contract_set_error(contract, e.what());
    } catch (...) {
      vorlit_contract_set_error(contract, "Python GetContract threw a non-standard exception");
    }
  });
  if (!entered) {
    vorlit_contract_set_error(contract, kFinalizing);
  }
}

int32_t PythonKernelAdapter::CallMethod(void* state, VorlitContext* context, PyObject* name) {
  auto* cell = static_cast<PythonKernelInstance*>(state);
  if (cell == nullptr) {
    return VORLIT_ERR_KERNEL_FAILED;  // construction failed; the engine names the status
  }
  int32_t status = VORLIT_ERR_KERNEL_FAILED;
  const bool processing = name == method_names.process;
  BufferRequest expected;
  if (processing && cell->requested.load(std::memory_order_acquire)) {
    std::lock_guard guard(cell->request_mutex);
    if (cell->request_repeated) {
      expected = cell->request;
    }
  }
  PreparedBuffer prepared(expected);
  const bool entered = call_python("vorlit: Python kernel call failed", [&] {
    const GraphCallbackScope in_graph(cell->graph);
    // Looked up on every call: a kernel may add or replace its methods while
    // it runs. A method the class defines is called unbound, with the
    // instance as its first argument, which spares making a bound method
    // each call; any other attribute is looked up as hasattr() would.
    const bool plain = plain_method(cell->instance, name);
    py::object method;
    if (!plain) {
      method = lookup(cell->instance, name);
      if (!method) {
        status = VORLIT_OK;
        return;
      }
    }
    py::object wrapper;
    Context* raw = nullptr;
    if (cell->spare != nullptr) {
      wrapper = py::reinterpret_steal<py::object>(std::exchange(cell->spare, nullptr));
      raw = std::exchange(cell->spare_context, nullptr);
      raw->rearm(context);
    } else {
      auto lent = std::make_unique<Context>(context);
      raw = lent.get();
      wrapper = py::cast(std::move(lent));
    }
    {
      ExpireOnReturn<Context> expire(raw);
      try {
        PyObject* args[] = {cell->instance, wrapper.ptr()};
        auto result = py::reinterpret_steal<py::object>(
            plain ? PyObject_VectorcallMethod(name, args, 2, nullptr) : PyObject_CallOneArg(method.ptr(), args[1]));
        if (!result) {
          throw py::error_already_set();
        }
        status = VORLIT_OK;  // whatever it returned
      } catch (py::error_already_set& e) {
        const std::string text = kernel_error_text(e);
        vorlit_ctx_set_error(context, text.c_str());
        remember_kernel_exception(text, e.value());
        if (e.matches(PyExc_KeyboardInterrupt) && python_caller_below()) {
          set_pending_interrupt(py::reinterpret_borrow<py::object>(e.value()));
        }
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        vorlit_ctx_set_error(context, e.what());
      }
    }
    if (cell->spare == nullptr && unshared(wrapper.ptr())) {
      cell->spare = wrapper.release().ptr();
      cell->spare_context = raw;
    }
  });
  if (!entered) {
    vorlit_ctx_set_error(context, kFinalizing);
  } else if (processing && (!prepared.asked().empty() || cell->requested.load(std::memory_order_relaxed))) {
    const BufferRequest& asked = prepared.asked();
    std::lock_guard guard(cell->request_mutex);
    cell->request_repeated = !asked.empty() && asked == cell->request;
    cell->request = asked;
    cell->requested.store(!asked.empty(), std::memory_order_release);
  }
  return status;
}

void PythonKernelAdapter::Destroy(void* state) {
  auto* cell = static_cast<PythonKernelInstance*>(state);
  if (cell == nullptr) {
    return;
  }
  // Dropping the instance may run its finaliser, which Python itself reports
  // should it raise. When Python cannot be entered the reference is leaked.
  call_python("vorlit: Python kernel destruction failed", [cell] {
    Py_XDECREF(std::exchange(cell->spare, nullptr));
    Py_DECREF(cell->instance);
  });
  delete cell;
}

void register_kernel_function(py::module_& m) {
  method_names.get_contract = intern("get_contract");
  method_names.open = intern("open");
  method_names.process = intern("process");
  method_names.close = intern("close");
  m.def(
      "register_kernel",
      [](const std::string& name, const py::object& cls) {
        // A class without a callable `process` (a misspelt method, say)
        // would run as a kernel that does nothing: refuse it here. What the
        // instance may still provide is let through: a descriptor (a
        // property), or any name when the class answers `__getattr__`.
        // Other callables are factories whose product is only known at
        // create.
        if (PyType_Check(cls.ptr()) != 0) {
          const py::handle name(method_names.process);
          bool usable = false;
          if (py::hasattr(cls, name)) {
            const py::object process = cls.attr(name);
            usable = PyCallable_Check(process.ptr()) != 0 || py::hasattr(process, "__get__");
          } else {
            usable = py::hasattr(cls, "__getattr__");
          }
          if (!usable) {
            throw py::type_error("kernel class `" + py::str(cls.attr("__qualname__")).cast<std::string>() +
                                 "` has no callable `process` method");
          }
        }
        auto* holder = new PythonKernelClass{cls.inc_ref().ptr()};
        registered_kernel_classes().push_back(holder);
        // Kept also when the engine refuses the name: holders are never
        // freed, whatever became of their registration.
        const uint32_t status = vorlit_register_kernel_with_language(name.c_str(), &python_kernel_vtable, holder, 3);
        raise_for_status(static_cast<int32_t>(status), "register_kernel");
      },
      py::arg("name"), py::arg("cls"), "Register a Python class as a kernel");
}

}  // namespace vorlit_python
