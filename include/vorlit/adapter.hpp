// The adapter from an SDK kernel class to the engine's six-entry C table,
// and load-time registration.
//
// C++20: the adapter finds a kernel's GetContract with a requires-expression,
// so code that includes this header compiles with -std=c++20 or later; with
// -std=c++17 it does not compile.
//
// vorlit::KernelAdapter<K> supplies the six entry points for the class K and
// one static, fully filled table. The entry points turn the C calls into K's
// constructor, static GetContract, Open, Process, Close and destructor, and
// turn every exception escaping the kernel's code into a stored text and
// status 3, so no exception crosses into the engine. The one exception let
// through is the unwinding of a cancelled or exiting thread
// (abi::__forced_unwind), which must run to the thread's end: swallowing it
// would abort the process. That is why the entry points are not noexcept.
//
// VORLIT_REGISTER_KERNEL(K), written once in the kernel's source file at
// namespace scope, registers K under its class name with language 2 and
// null user data while the library (or program) is loaded. The registry is
// created on first use, so the order of static initialisation never matters
// to it; a refused registration (a taken name) leaves the first one in
// force and is not reported.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>

#include "vorlit/kernel.hpp"
#include "vorlit/vorlit.h"

// The handler of a forced unwind binds a reference to an exception object
// that has no address; it only rethrows, so UBSan's null-reference check is
// turned off for the functions that hold one (kept out of line, where the
// compiler honours that).
#if defined(__GNUC__)
#define VORLIT_FORCED_UNWIND_SAFE_ __attribute__((no_sanitize("null"), noinline))
#else
#define VORLIT_FORCED_UNWIND_SAFE_
#endif

namespace vorlit {

// The implementation-language code of kernels written with this SDK.
inline constexpr std::uint32_t kSdkLanguage = 2;

template <class K>
class KernelAdapter {
 public:
  // A new value-initialised K, or null when construction throws (the
  // engine then answers 3 without text from open, process and close).
  VORLIT_FORCED_UNWIND_SAFE_ static void* Create(void* /*user_data*/) {
    try {
      return static_cast<Kernel*>(new K());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return nullptr;
    }
  }

  // K::GetContract(contract); an exception becomes the contract's error
  // (the contract keeps only its first one). A class without GetContract
  // declares nothing.
  VORLIT_FORCED_UNWIND_SAFE_ static void GetContract(void* /*user_data*/, VorlitContract* contract) {
    if constexpr (requires { K::GetContract(contract); }) {
      try {
        K::GetContract(contract);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        vorlit_contract_set_error(contract, e.what());
      } catch (...) {
        vorlit_contract_set_error(contract, "C++ GetContract threw a non-standard exception");
      }
    }
  }

  static std::int32_t Open(void* state, VorlitContext* context) {
    return Call(state, context, &Kernel::Open, "Open threw a non-std exception");
  }
  static std::int32_t Process(void* state, VorlitContext* context) {
    return Call(state, context, &Kernel::Process, "Process threw a non-std exception");
  }
  static std::int32_t Close(void* state, VorlitContext* context) {
    return Call(state, context, &Kernel::Close, "Close threw a non-std exception");
  }

  // Deletes the kernel as its own class; null does nothing.
  static void Destroy(void* state) { delete static_cast<K*>(static_cast<Kernel*>(state)); }

  static constexpr vorlit_kernel_vtable kTable{&Create, &GetContract, &Open, &Process, &Close, &Destroy};

  // Registers K under `name`; the status is the registry's.
  static std::uint32_t Register(const char* name) noexcept {
    return vorlit_register_kernel_with_language(name, &kTable, nullptr, kSdkLanguage);
  }

 private:
  VORLIT_FORCED_UNWIND_SAFE_ static std::int32_t Call(void* state, VorlitContext* context, std::int32_t (Kernel::*entry)(Context&),
                           const char* non_std_text) {
    if (state == nullptr) return VORLIT_ERR_KERNEL_FAILED;
    Context cc(context);
    try {
      return (static_cast<Kernel*>(state)->*entry)(cc);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      if (context != nullptr) vorlit_ctx_set_error(context, e.what());
      return VORLIT_ERR_KERNEL_FAILED;
    } catch (...) {
      if (context != nullptr) vorlit_ctx_set_error(context, non_std_text);
      return VORLIT_ERR_KERNEL_FAILED;
    }
  }
};

}  // namespace vorlit

// Registers the kernel class K (an unqualified class name) under the name
// "K" from a static initialiser of this source file.
#define VORLIT_REGISTER_KERNEL(K)                                                               \
  namespace {                                                                                   \
  [[maybe_unused]] const std::uint32_t vorlit_registered_##K = ::vorlit::KernelAdapter<K>::Register(#K); \
  }
