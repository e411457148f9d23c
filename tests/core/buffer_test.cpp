#include "core/buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

// Under the sanitizers an allocation that cannot be made ends the process
// unless the allocator is told to report it; the engine turns that report
// into an error, which is what these tests check.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace vorlit {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(DtypeTest, TableOfCodesNamesAndSizes) {
  const std::pair<const char*, std::uint32_t> table[] = {
      {"u8", 1}, {"i8", 1}, {"u16", 2}, {"i16", 2}, {"i32", 4}, {"i64", 8}, {"f16", 2}, {"f32", 4}, {"f64", 8},
  };
  for (std::uint32_t code = 0; code < 9; ++code) {
    EXPECT_EQ(dtype_name(code), table[code].first);
    EXPECT_EQ(dtype_size(code), table[code].second);
    EXPECT_EQ(dtype_from_name(table[code].first), code);
  }
  EXPECT_EQ(dtype_size(9), 0u);
  EXPECT_EQ(dtype_size(0xffffffffu), 0u);
  EXPECT_EQ(dtype_name(9), "");
  EXPECT_FALSE(dtype_from_name("F32"));
}

TEST(ContiguousLayoutTest, DenseRowMajorStridesAndByteCounts) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::uint32_t dtype;
    std::vector<std::int64_t> strides;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {{2, 3}, VORLIT_DTYPE_F32, {12, 4}, 24},
      {{0, 5}, VORLIT_DTYPE_F64, {40, 8}, 0},
      {{5}, VORLIT_DTYPE_U8, {1}, 5},
      {{2, 1, 3, 1, 1, 1, 1, 2}, VORLIT_DTYPE_I16, {12, 12, 4, 4, 4, 4, 4, 2}, 24},
      // Exactly the largest byte count the strides can express.
      {{kI64Max}, VORLIT_DTYPE_U8, {1}, static_cast<std::uint64_t>(kI64Max)},
  };
  for (const Case& c : cases) {
    auto layout = packet::contiguous_layout(c.shape, c.dtype);
    ASSERT_TRUE(layout) << layout.error().display();
    EXPECT_EQ(layout->byte_count, c.bytes);
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(layout->shape[k], k < c.shape.size() ? c.shape[k] : 0) << k;
      EXPECT_EQ(layout->strides[k], k < c.strides.size() ? c.strides[k] : 0) << k;
    }
  }
}

TEST(ContiguousLayoutTest, RefusalsInCheckOrder) {
  const std::int64_t big = std::int64_t{1} << 62;
  struct Case {
    std::vector<std::int64_t> shape;
    std::uint32_t dtype;
    const char* message;
  };
  const Case cases[] = {
      {{}, 0, "ndim must be in 1..=8, got 0"},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 99, "ndim must be in 1..=8, got 9"},
      {{2, -1}, 9, "unknown dtype 9"},
      {{2}, 0xffffffffu, "unknown dtype -1"},
      {{2, -1}, 0, "shape must not be negative"},
      // The first offending extent decides.
      {{big, 4, -1}, 0, "shape product overflow"},
      {{-1, big, 4}, 0, "shape must not be negative"},
      {{std::int64_t{1} << 61}, VORLIT_DTYPE_F64, "buffer byte count overflow"},
      // Byte counts between 2^63 and 2^64 - 1.
      {{std::int64_t{1} << 60}, VORLIT_DTYPE_F64, "buffer stride overflow"},
      {{kI64Max}, VORLIT_DTYPE_U16, "buffer stride overflow"},
      // Zero bytes, yet the outer stride does not fit.
      {{0, big}, VORLIT_DTYPE_F64, "buffer stride overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto layout = packet::contiguous_layout(c.shape, c.dtype);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(layout.error().message(), c.message);
  }
}

TEST(BufferDataTest, CreateIsZeroFilledAndDense) {
  auto buf = BufferData::create(std::vector<std::int64_t>{2, 3}, VORLIT_DTYPE_F32);
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->bytes.size(), 24u);
  for (auto b : buf->bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(buf->ndim, 2u);
  EXPECT_EQ(buf->dtype, VORLIT_DTYPE_F32);
  EXPECT_EQ(buf->strides[0], 12);
  EXPECT_EQ(buf->strides[1], 4);
  EXPECT_EQ(std::vector<std::int64_t>(buf->shape_slice().begin(), buf->shape_slice().end()),
            (std::vector<std::int64_t>{2, 3}));

  // Zero bytes: no storage, but the view still points somewhere non-null.
  auto empty = BufferData::create(std::vector<std::int64_t>{0, 4}, VORLIT_DTYPE_U8);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_NE(empty->view().data, nullptr);

  auto bad = BufferData::create(std::vector<std::int64_t>{3, -2}, VORLIT_DTYPE_U8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "shape must not be negative");
}

TEST(BufferDataTest, AllocationTooLargeIsAnErrorNotAnAbort) {
  const std::int64_t n = std::int64_t{1} << 61;
  auto buf = BufferData::create(std::vector<std::int64_t>{n}, VORLIT_DTYPE_U8);
  ASSERT_FALSE(buf);
  EXPECT_EQ(buf.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(buf.error().message(), "cannot allocate 2305843009213693952 buffer bytes");
}

// An external buffer over test-owned memory, with a release that counts.
struct External {
  static void count_release(void* counter) { ++*static_cast<int*>(counter); }

  static ExternalBuffer make(void* data, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                             std::uint32_t dtype, int* released) {
    ExternalBuffer e(&count_release, released);
    e.data = data;
    e.ndim = static_cast<std::uint32_t>(shape.size());
    e.dtype = dtype;
    e.element_count = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      e.shape[k] = shape[k];
      e.strides[k] = strides[k];
      e.element_count *= static_cast<std::uint64_t>(shape[k]);
    }
    e.byte_length = e.element_count * dtype_size(dtype);
    return e;
  }
};

template <class T>
std::vector<T> elements(const BufferData& b) {
  std::vector<T> out(b.bytes.size() / sizeof(T));
  std::memcpy(out.data(), b.bytes.data(), b.bytes.size());
  return out;
}

TEST(CopyFromExternalTest, GathersStridedLayoutsInRowMajorOrder) {
  // Memory order 1 2 3 4 6 7 8 9 10 11 12 13 ... as i32.
  std::int32_t mem[12];
  for (int i = 0; i < 12; ++i) mem[i] = i + 1;
  struct Case {
    const char* what;
    std::int32_t* data;
    std::vector<std::int64_t> shape, strides;
    std::vector<std::int32_t> want;
  };
  const Case cases[] = {
      // Column-major 2x2: element (i, j) at i*4 + j*8.
      {"column-major", mem, {2, 2}, {4, 8}, {1, 3, 2, 4}},
      {"dense", mem, {2, 3}, {12, 4}, {1, 2, 3, 4, 5, 6}},
      // Rows reversed: starts at the last row, negative row stride.
      {"rows reversed", mem + 4, {3, 2}, {-8, 4}, {5, 6, 3, 4, 1, 2}},
      // Everything reversed.
      {"fully reversed", mem + 5, {2, 3}, {-12, -4}, {6, 5, 4, 3, 2, 1}},
      // Every other element, and a broadcast (stride 0) dimension.
      {"stepped", mem, {3}, {8}, {1, 3, 5}},
      {"broadcast", mem, {2, 3}, {0, 4}, {1, 2, 3, 1, 2, 3}},
      {"3d mixed", mem, {2, 2, 3}, {24, 12, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int released = 0;
    {
      ExternalBuffer e = External::make(c.data, c.shape, c.strides, VORLIT_DTYPE_I32, &released);
      auto copy = BufferData::copy_from_external(e);
      ASSERT_TRUE(copy) << copy.error().display();
      EXPECT_EQ(elements<std::int32_t>(*copy), c.want);
      EXPECT_EQ(copy->ndim, c.shape.size());
      // Dense row-major whatever the source strides.
      auto dense = packet::contiguous_layout(c.shape, VORLIT_DTYPE_I32);
      EXPECT_EQ(copy->strides, dense->strides);
      EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
  }
}

TEST(CopyFromExternalTest, ZeroElementsCopyNothingEvenOverNull) {
  int released = 0;
  ExternalBuffer e = External::make(nullptr, {0, 3}, {12, 4}, VORLIT_DTYPE_F32, &released);
  auto copy = BufferData::copy_from_external(e);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->bytes.empty());
  EXPECT_EQ(copy->strides[0], 12);
}

TEST(CopyFromExternalTest, OffsetsOutsideTheSigned64BitRangeAreRefusedBeforeAnyRead) {
  // Each reach fits in 64 bits, but their sum does not (it needs the wider
  // arithmetic to be seen). The data pointer is never dereferenced.
  const std::int64_t big = std::int64_t{1} << 62;
  const std::vector<std::int64_t> shapes_strides[][2] = {
      {{3}, {big}},
      {{2, 2}, {kI64Max, kI64Max}},
      {{2, 3}, {-big, -big}},
  };
  alignas(8) std::uint8_t dummy[8] = {};
  for (const auto& ss : shapes_strides) {
    int released = 0;
    ExternalBuffer e = External::make(dummy, ss[0], ss[1], VORLIT_DTYPE_U8, &released);
    auto copy = BufferData::copy_from_external(e);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "buffer element offset overflow");
  }
  // Layout errors of the description come back as the layout reports them.
  int released = 0;
  ExternalBuffer e = External::make(dummy, {2}, {1}, 12, &released);
  auto copy = BufferData::copy_from_external(e);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "unknown dtype 12");
}

TEST(ExternalBufferTest, ReleasesOnceWithItsUserDataAcrossMoves) {
  int released = 0;
  {
    ExternalBuffer a = External::make(nullptr, {0}, {1}, VORLIT_DTYPE_U8, &released);
    ExternalBuffer b(std::move(a));
    ExternalBuffer c(&External::count_release, &released);
    c = std::move(b);  // c's own release runs now
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 2);
}

}  // namespace
}  // namespace vorlit
