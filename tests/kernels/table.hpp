// Table-driven runs of built-in kernels through the C kernel runner: the
// inputs of each process call, then the expected status, error text and
// outputs with their timestamps.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../support/c_runner.hpp"
#include "vorlit/bufutil.hpp"
#include "vorlit/vorlit.h"

// Table rows name only the fields that matter to them; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorlit_test {

inline constexpr std::int64_t kPostStream = std::numeric_limits<std::int64_t>::max() - 2;

// A numeric buffer: its dtype, shape and elements in row-major order, as
// doubles or (for i64 values beyond 2^53) as integers. With `strides` set
// the buffer is adopted caller memory laid out with those byte strides.
struct Buf {
  std::int32_t dtype = 0;
  std::vector<std::int64_t> shape;
  std::vector<double> values;
  std::vector<std::int64_t> ints;
  std::vector<std::int64_t> strides;
};

// A caller-built packet that claims `type_id` but holds no engine payload:
// it passes the runner's type check and reads as nothing to the kernel.
struct Foreign {
  std::uint64_t type_id = 0;
};

struct Str {
  std::string text;
};

using Value = std::variant<std::int64_t, double, Str, Buf, Foreign>;

namespace detail {

inline void free_bytes(void* p) { delete static_cast<std::vector<unsigned char>*>(p); }
inline int foreign_token = 0;

inline std::size_t dtype_size(std::int32_t dtype) { return vorlit_dtype_size(static_cast<std::uint32_t>(dtype)); }

inline void put(unsigned char* at, const Buf& b, std::size_t i) {
  if (!b.ints.empty()) {
    std::memcpy(at, &b.ints[i], sizeof(std::int64_t));
  } else {
    vorlit_bufutil::store_from_double(at, b.dtype, b.values[i]);
  }
}

inline std::size_t count_of(const Buf& b) { return b.ints.empty() ? b.values.size() : b.ints.size(); }

// The byte offset of element i (row-major) under the given strides.
inline std::int64_t offset_of(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                              std::size_t i) {
  std::int64_t offset = 0;
  for (std::size_t k = shape.size(); k-- > 0;) {
    const auto extent = static_cast<std::size_t>(shape[k]);
    offset += static_cast<std::int64_t>(i % extent) * strides[k];
    i /= extent;
  }
  return offset;
}

}  // namespace detail

inline VorlitPacket make_packet(const Value& value, std::int64_t ts) {
  if (const auto* v = std::get_if<std::int64_t>(&value)) return vorlit_packet_from_i64(*v, ts);
  if (const auto* v = std::get_if<double>(&value)) return vorlit_packet_from_f64(*v, ts);
  if (const auto* v = std::get_if<Str>(&value)) return vorlit_packet_from_str(v->text.c_str(), ts);
  if (const auto* v = std::get_if<Foreign>(&value)) return VorlitPacket{&detail::foreign_token, v->type_id, ts, nullptr, nullptr};
  const Buf& b = std::get<Buf>(value);
  const std::size_t size = detail::dtype_size(b.dtype);
  if (b.strides.empty()) {
    VorlitBuffer view{};
    VorlitPacket p = vorlit_packet_new_buffer(static_cast<std::uint32_t>(b.shape.size()), b.shape.data(),
                                              static_cast<std::uint32_t>(b.dtype), ts, &view);
    EXPECT_NE(p.data, nullptr) << vorlit_last_error();
    for (std::size_t i = 0; i < detail::count_of(b); ++i) detail::put(static_cast<unsigned char*>(view.data) + i * size, b, i);
    return p;
  }
  // Adopted memory: element 0 sits at `base` so that negative strides stay
  // inside the allocation.
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  for (std::size_t k = 0; k < b.shape.size(); ++k) {
    const std::int64_t reach = b.strides[k] * (b.shape[k] - 1);
    (reach < 0 ? lo : hi) += reach;
  }
  auto* bytes = new std::vector<unsigned char>(static_cast<std::size_t>(hi - lo) + size, 0);
  unsigned char* base = bytes->data() - lo;
  for (std::size_t i = 0; i < detail::count_of(b); ++i) detail::put(base + detail::offset_of(b.shape, b.strides, i), b, i);
  VorlitBuffer desc{};
  desc.data = base;
  desc.ndim = static_cast<std::int32_t>(b.shape.size());
  desc.dtype = static_cast<std::uint32_t>(b.dtype);
  for (std::size_t k = 0; k < b.shape.size(); ++k) {
    desc.shape[k] = b.shape[k];
    desc.strides[k] = b.strides[k];
  }
  VorlitPacket p = vorlit_packet_adopt_buffer(&desc, ts, &detail::free_bytes, bytes);
  EXPECT_NE(p.data, nullptr) << vorlit_last_error();
  if (p.data == nullptr) delete bytes;
  return p;
}

// Compares one output packet with the expected value.
inline void expect_value(const VorlitPacket& p, const Value& expected) {
  if (const auto* v = std::get_if<std::int64_t>(&expected)) {
    std::int64_t got = 0;
    ASSERT_TRUE(vorlit_packet_as_i64(&p, &got)) << "not an integer packet: " << vorlit_packet_debug_string(&p);
    EXPECT_EQ(got, *v);
  } else if (const auto* v = std::get_if<double>(&expected)) {
    double got = 0;
    ASSERT_TRUE(vorlit_packet_as_f64(&p, &got)) << "not a float packet: " << vorlit_packet_debug_string(&p);
    if (std::isnan(*v)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, *v);
    }
  } else if (const auto* v = std::get_if<Str>(&expected)) {
    const char* got = nullptr;
    ASSERT_TRUE(vorlit_packet_as_str(&p, &got)) << "not a string packet: " << vorlit_packet_debug_string(&p);
    EXPECT_EQ(std::string(got), v->text);
  } else if (const auto* v = std::get_if<Buf>(&expected)) {
    VorlitBuffer view{};
    ASSERT_TRUE(vorlit_packet_as_buffer(&p, &view)) << "not a buffer packet: " << vorlit_packet_debug_string(&p);
    EXPECT_EQ(static_cast<std::int32_t>(view.dtype), v->dtype);
    ASSERT_EQ(static_cast<std::size_t>(view.ndim), v->shape.size());
    for (std::size_t k = 0; k < v->shape.size(); ++k) EXPECT_EQ(view.shape[k], v->shape[k]) << "extent " << k;
    const std::size_t size = detail::dtype_size(v->dtype);
    for (std::size_t i = 0; i < detail::count_of(*v); ++i) {
      const auto* at = static_cast<const unsigned char*>(view.data) + i * size;
      if (!v->ints.empty()) {
        std::int64_t got = 0;
        std::memcpy(&got, at, sizeof got);
        EXPECT_EQ(got, v->ints[i]) << "element " << i;
      } else {
        const double got = vorlit_bufutil::load_as_double(at, v->dtype);
        if (std::isnan(v->values[i])) {
          EXPECT_TRUE(std::isnan(got)) << "element " << i << " is " << got;
        } else {
          EXPECT_EQ(got, v->values[i]) << "element " << i;
        }
      }
    }
  } else {
    ADD_FAILURE() << "a foreign packet is never expected as an output";
  }
}

struct In {
  std::size_t port;
  Value value;
};

struct Out {
  std::size_t port;
  Value value;
  std::int64_t ts;
};

// One process call (or, with `close`, the close call) and what it gives.
struct Call {
  std::int64_t ts = 0;
  std::vector<In> inputs;
  std::vector<Out> outputs;
  std::uint32_t status = VORLIT_OK;
  // The last error of a failed call. A text ending in ':' is the start of a
  // check failure, followed by the line number and ')'.
  std::string error;
  bool close = false;
  // Runner options set before this call (the runner must not be open).
  std::optional<std::string> options;
};

struct Case {
  std::string name;
  std::string kernel;
  std::size_t inputs = 1;
  std::size_t outputs = 1;
  std::string options = "{}";
  std::vector<Call> calls;
  // A runner creation that fails with this text instead.
  std::string create_error;
};

inline void expect_error(const std::string& got, const std::string& expected) {
  if (!expected.empty() && expected.back() == ':') {
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    // The rest is the line number and ')'.
    const std::string rest = got.substr(std::min(expected.size(), got.size()));
    const std::size_t digits = rest.find_first_not_of("0123456789");
    EXPECT_TRUE(digits > 0 && digits != std::string::npos && rest.substr(digits) == ")") << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

inline void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  CRunner runner(c.kernel.c_str(), c.inputs, c.outputs);
  if (!c.create_error.empty()) {
    EXPECT_FALSE(runner);
    expect_error(last_error(), c.create_error);
    return;
  }
  ASSERT_TRUE(runner) << last_error();
  ASSERT_EQ(runner.options(c.options.c_str()), VORLIT_OK) << last_error();
  int n = 0;
  for (const Call& call : c.calls) {
    SCOPED_TRACE(testing::Message() << "call " << n++);
    if (call.options) {
      ASSERT_EQ(runner.options(call.options->c_str()), VORLIT_OK) << last_error();
    }
    for (const In& in : call.inputs) {
      ASSERT_EQ(runner.add(in.port, make_packet(in.value, call.ts)), VORLIT_OK) << last_error();
    }
    const std::uint32_t status = call.close ? runner.close() : runner.process(call.ts);
    EXPECT_EQ(status, call.status) << last_error();
    if (call.status != VORLIT_OK) expect_error(last_error(), call.error);
    for (std::size_t port = 0; port < c.outputs; ++port) {
      std::vector<OwnedPacket> got = runner.drain(port);
      std::vector<const Out*> want;
      for (const Out& o : call.outputs) {
        if (o.port == port) want.push_back(&o);
      }
      ASSERT_EQ(got.size(), want.size()) << "outputs on port " << port;
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "output " << i << " on port " << port);
        EXPECT_EQ(got[i].ts(), want[i]->ts);
        expect_value(got[i].value(), want[i]->value);
      }
    }
  }
}

}  // namespace vorlit_test
