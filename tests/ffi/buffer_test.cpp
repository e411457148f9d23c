/*
 * Checks the descriptor validator for caller-supplied buffers, the route that buffer memory takes
 * to and from a pool, and the process-wide log callback. Validation runs on plain descriptors and
 * either yields element and byte counts or the message of the first check that failed. The pool
 * tests go through the C packet functions: a guard installs a pool on the thread, a new buffer
 * draws its block from it, and the last drop hands the block back.
 */
#include "ffi/buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/buffer_pool.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::ffi::buffer {
namespace {

VorlitBuffer one_dim(void* data, std::int64_t extent, std::int64_t stride, std::uint32_t dtype) {
  // Zeroing the whole record matters: the validator refuses non-zero reserved fields and non-zero
  // shape or stride entries after ndim.
  VorlitBuffer b{};
  b.data = data;
  b.ndim = 1;
  b.shape[0] = extent;
  b.strides[0] = stride;
  b.dtype = dtype;
  return b;
}

TEST(ValidateBufferDescTest, OffsetsAtTheEdgesOfTheSignedRange) {
  // The last byte exactly at the largest signed offset is accepted; one more
  // byte is refused.
  auto* base = reinterpret_cast<void*>(std::uintptr_t{4096});
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Two one-byte elements a stride of max apart put the last byte at offset max,
  // 9223372036854775807. With two-byte elements the second one also covers max + 1, which no
  // signed offset can hold. The byte count is elements times element size, 2 here, and not the
  // distance spanned.
  Result<BufferDesc> fits = validate_buffer_desc(one_dim(base, 2, max, VORLIT_DTYPE_U8));
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->element_count, 2u);
  EXPECT_EQ(fits->byte_count, 2u);
  Result<BufferDesc> over = validate_buffer_desc(one_dim(base, 2, max, VORLIT_DTYPE_U16));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "buffer address range [0, 9223372036854775808] exceeds platform pointer offsets");
  // A zero count skips the address check, so any data word is accepted.
  EXPECT_TRUE(validate_buffer_desc(one_dim(reinterpret_cast<void*>(~std::uintptr_t{0}), 0, -8, VORLIT_DTYPE_F64)));
  // The last address may be the top of the address space but not beyond.
  auto* top = reinterpret_cast<void*>(~std::uintptr_t{0});
  EXPECT_TRUE(validate_buffer_desc(one_dim(top, 1, 0, VORLIT_DTYPE_U8)));
  // A two-byte element at the top address would need its second byte one past the address space.
  // The range in the message names the first and last byte, both inclusive.
  Result<BufferDesc> past = validate_buffer_desc(one_dim(top, 1, 0, VORLIT_DTYPE_U16));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "buffer address range [18446744073709551615, 18446744073709551616] is outside the platform address space");
}

TEST(ValidateBufferDescTest, ReportsTheFirstFailedCheckWhenSeveralFail) {
  // Every field wrong at once; each step mends the field the previous
  // message named, so the messages must come out in check order.
  VorlitBuffer b{};
  b.data = nullptr;
  b.ndim = 0;
  b.device = 3;
  // Bits 1 and 2 are the unknown ones; bit 0 is accepted, as the mended value 1 shows.
  b.flags = 0x6;
  b.reserved[0] = 1;
  // Index 7 lies after ndim both before and after ndim is mended to 2, so this entry stays wrong
  // until its own step.
  b.shape[7] = 1;
  b.strides[7] = 1;
  b.dtype = 12;
  struct Step {
    const char* message;
    void (*mend)(VorlitBuffer&);
  };
  const Step steps[] = {
      {"buffer ndim must be in 1..=8, got 0", [](VorlitBuffer& x) { x.ndim = 2; }},
      {"buffer device 3 is not supported; only VORLIT_DEVICE_CPU (0) is available", [](VorlitBuffer& x) { x.device = 0; }},
      {"buffer flags contain unknown bits: 0x6", [](VorlitBuffer& x) { x.flags = 1; }},
      {"buffer reserved fields must be zero", [](VorlitBuffer& x) { x.reserved[0] = 0; }},
      {"buffer shape entries after ndim must be zero", [](VorlitBuffer& x) { x.shape[7] = 0; }},
      {"buffer stride entries after ndim must be zero", [](VorlitBuffer& x) { x.strides[7] = 0; }},
      {"buffer dtype 12 is unknown",
       [](VorlitBuffer& x) {
         // The extents were zero until now. This mend makes two of them negative at once, to show
         // that the lower dimension is reported first.
         x.dtype = VORLIT_DTYPE_F32;
         x.shape[0] = -1;
         x.shape[1] = -2;
       }},
      {"buffer shape[0] must not be negative, got -1", [](VorlitBuffer& x) { x.shape[0] = 3; }},
      {"buffer shape[1] must not be negative, got -2",
       [](VorlitBuffer& x) {
         // Completes a packed 3 by 2 array of 4-byte floats: 4 bytes between columns, 8 between
         // rows. The shape is now non-empty while data is still null, which sets off the last
         // check.
         x.shape[1] = 2;
         x.strides[0] = 8;
         x.strides[1] = 4;
       }},
      {"buffer data must be non-null for a non-empty shape", nullptr},
  };
  for (const Step& step : steps) {
    Result<BufferDesc> r = validate_buffer_desc(b);
    ASSERT_FALSE(r) << "expected: " << step.message;
    EXPECT_EQ(r.error().message(), step.message);
    // The last step has no mend function; its fault, the null data, is put right after the loop.
    if (step.mend) step.mend(b);
  }
  // Six floats match the shape: 3 * 2 elements of 4 bytes give the 24 bytes checked below.
  float storage[6];
  b.data = storage;
  Result<BufferDesc> ok = validate_buffer_desc(b);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->element_count, 6u);
  EXPECT_EQ(ok->byte_count, 24u);
  EXPECT_EQ(ok->element_size, 4u);
}

TEST(NewBufferPoolTest, BlockGoesBackToThePoolInstalledOnTheThread) {
  auto pool = std::make_shared<BufferPool>(1 << 20);
  const std::int64_t shape[1] = {1 << 20};
  VorlitBuffer view{};
  void* first = nullptr;
  {
    BufferPoolGuard guard = BufferPoolGuard::install(pool);
    VorlitPacket p = vorlit_packet_new_buffer(1, shape, VORLIT_DTYPE_U8, 0, &view);
    ASSERT_NE(p.owner, nullptr) << vorlit_last_error();
    first = view.data;
    // The clone shares the block, so the first drop must leave the pool empty and the second one
    // returns the block.
    VorlitPacket clone = vorlit_packet_clone(&p);
    vorlit_packet_drop(&p);
    EXPECT_EQ(pool->pooled_blocks(), 0u);
    vorlit_packet_drop(&clone);
    EXPECT_EQ(pool->pooled_blocks(), 1u);
    EXPECT_EQ(pool->pooled_bytes(), 1u << 20);
    // The next buffer of the same size reuses the block, zeroed again.
    static_cast<std::uint8_t*>(first)[5] = 9;
    // Taking the block out brings the pooled count back to 0. Byte 5 was set to 9 while the block
    // lay in the pool, so reading 0 shows that it is cleared on reuse and not just when first
    // allocated.
    p = vorlit_packet_new_buffer(1, shape, VORLIT_DTYPE_U8, 0, &view);
    EXPECT_EQ(view.data, first);
    EXPECT_EQ(static_cast<std::uint8_t*>(view.data)[5], 0);
    EXPECT_EQ(pool->pooled_blocks(), 0u);
    vorlit_packet_drop(&p);
  }
  // Outside the guard buffers come from the heap and never reach the pool.
  VorlitPacket heap = vorlit_packet_new_buffer(1, shape, VORLIT_DTYPE_U8, 0, &view);
  ASSERT_NE(heap.owner, nullptr);
  vorlit_packet_drop(&heap);
  // Still the one block returned by the last drop inside the guard.
  EXPECT_EQ(pool->pooled_blocks(), 1u);
}

TEST(NewBufferPoolTest, PooledBufferOutlivesItsPoolReference) {
  const std::int64_t shape[2] = {4, 4};
  VorlitPacket p;
  std::weak_ptr<BufferPool> weak;
  {
    auto pool = std::make_shared<BufferPool>(1024);
    weak = pool;
    // The guard is destroyed before the local pool pointer, as locals go in reverse order. After
    // the closing brace the packet is the only thing left that can hold the pool.
    BufferPoolGuard guard = BufferPoolGuard::install(pool);
    p = vorlit_packet_new_buffer_uninit(2, shape, VORLIT_DTYPE_F64, 0, nullptr);
    ASSERT_NE(p.owner, nullptr);
  }
  // The packet's allocation record keeps the pool alive until it goes.
  EXPECT_FALSE(weak.expired());
  vorlit_packet_drop(&p);
  // The drop gave up the last reference, so the pool is destroyed together with the packet's
  // record.
  EXPECT_TRUE(weak.expired());
}

// The user pointer is the vector given at installation. The level is joined to the text, so one
// string comparison checks both.
void collect(void* user, std::uint32_t level, const char* text) {
  static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(level) + ":" + text);
}

TEST(LogSetterTest, InstallsAndRemovesTheProcessCallback) {
  std::vector<std::string> lines;
  vorlit_set_log_callback(collect, &lines);
  base::log(3, "hello");
  // A null function removes the callback whatever the user pointer is. It must go before lines
  // leaves scope, since the callback belongs to the process and would keep a dangling pointer.
  vorlit_set_log_callback(nullptr, &lines);
  base::log(3, "unseen");
  EXPECT_FALSE(base::log_enabled());
  EXPECT_EQ(lines, std::vector<std::string>{"3:hello"});
}

}  // namespace
}  // namespace vorlit::ffi::buffer
