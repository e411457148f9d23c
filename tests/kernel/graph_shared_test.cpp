#include "kernel/graph_shared.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <limits>
#include <thread>

#include "core/packet.hpp"
#include "config/records.hpp"

namespace vorlit {
namespace {

GraphSharedRef make_shared_state(std::uint64_t max_queued = 0, std::uint64_t trace_capacity = 0,
                                 std::uint64_t pool_bytes = 0) {
  GraphConfig config;
  config.max_queued_packets = max_queued;
  config.trace_capacity = trace_capacity;
  config.buffer_pool_max_bytes = pool_bytes;
  return std::make_shared<GraphShared>(std::move(config));
}

// Collects log lines; while a line is logged it also reads the first error,
// which would deadlock if the error lock were still held.
class LogCapture {
 public:
  explicit LogCapture(GraphShared& shared) : shared_(shared) { base::set_log_callback(&LogCapture::on_log, this); }
  ~LogCapture() { base::set_log_callback(nullptr, nullptr); }

  struct Line {
    std::uint32_t level;
    std::string text;
    std::optional<Error> first_error_seen;
  };
  std::vector<Line> lines;

 private:
  static void on_log(void* self, std::uint32_t level, const char* text) {
    auto* capture = static_cast<LogCapture*>(self);
    capture->lines.push_back({level, text, capture->shared_.first_error()});
  }
  GraphShared& shared_;
};

TEST(GraphSharedTest, KeepsTheFirstErrorAndLogsLaterOnesAsIgnored) {
  auto shared = make_shared_state();
  EXPECT_FALSE(shared->has_error());
  EXPECT_STREQ(shared->error_cstr(), "");

  LogCapture log(*shared);
  shared->record_error(Error::kernel_failed("[a] boom"));
  shared->record_error(Error::invalid_argument("second"));

  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].level, 0u);
  EXPECT_EQ(log.lines[0].text, "kernel failed: [a] boom");
  EXPECT_EQ(log.lines[1].level, 1u);
  EXPECT_EQ(log.lines[1].text, "(subsequent error, ignored) invalid argument or config: second");
  // Both lines were logged with the error lock released and the error stored.
  EXPECT_EQ(log.lines[0].first_error_seen, Error::kernel_failed("[a] boom"));

  EXPECT_TRUE(shared->has_error());
  EXPECT_EQ(shared->first_error(), Error::kernel_failed("[a] boom"));
  EXPECT_STREQ(shared->error_cstr(), "kernel failed: [a] boom");
}

// A host whose log callback throws: recording an error still records it,
// both for the first error and for the later ones, and nothing escapes.
TEST(GraphSharedTest, ThrowingLogCallbackDoesNotTurnAnErrorIntoAFault) {
  auto shared = make_shared_state();
  static int logged = 0;
  logged = 0;
  base::set_log_callback(
      [](void*, std::uint32_t, const char*) {
        ++logged;
        throw std::runtime_error("host log sink failed");
      },
      nullptr);
  EXPECT_NO_THROW(shared->record_error(Error::kernel_failed("[a] boom")));
  EXPECT_NO_THROW(shared->record_error(Error::kernel_failed("[b] later")));
  base::set_log_callback(nullptr, nullptr);
  EXPECT_EQ(logged, 2);
  EXPECT_EQ(shared->first_error(), Error::kernel_failed("[a] boom"));
}

TEST(GraphSharedTest, CloseReasonLetsCancellationWin) {
  auto shared = make_shared_state();
  EXPECT_EQ(shared->close_reason(), CLOSE_NORMAL);
  shared->record_error(Error::cancelled());
  EXPECT_EQ(shared->close_reason(), CLOSE_ERROR);
  EXPECT_FALSE(shared->cancel());
  EXPECT_TRUE(shared->cancel());
  EXPECT_EQ(shared->close_reason(), CLOSE_CANCELLED);
}

TEST(GraphSharedTest, CountersWrapAndListBytewise) {
  auto shared = make_shared_state();
  shared->counter_add("a", 1);
  shared->counter_add("Z", -3);
  shared->counter_add("a", 2);
  shared->counter_add("max", std::numeric_limits<std::int64_t>::max());
  shared->counter_add("max", 1);

  EXPECT_EQ(shared->counter_names(), (std::vector<std::string>{"Z", "a", "max"}));
  EXPECT_EQ(shared->counter_value("a"), 3);
  EXPECT_EQ(shared->counter_value("Z"), -3);
  EXPECT_EQ(shared->counter_value("max"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(shared->counter_value("A"), std::nullopt);
  EXPECT_EQ(shared->counter_value("z"), std::nullopt);
}

TEST(GraphSharedTest, CounterAddEachBumpsEveryNameItLists) {
  auto shared = make_shared_state();
  shared->counter_add("b", 5);
  const std::string_view names[] = {"b", "a", "b"};
  shared->counter_add_each(names, 2);
  shared->counter_add_each({}, 7);
  EXPECT_EQ(shared->counter_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shared->counter_value("a"), 2);
  EXPECT_EQ(shared->counter_value("b"), 9);
}

TEST(GraphSharedTest, DequeueSaturatesAtZero) {
  auto shared = make_shared_state();
  shared->on_dequeue(10);
  EXPECT_EQ(shared->total_queued(), 0u);
  EXPECT_EQ(shared->total_queued_bytes(), 0u);

  shared->on_enqueue(40);
  shared->on_dequeue(100);
  EXPECT_EQ(shared->total_queued(), 0u);
  EXPECT_EQ(shared->total_queued_bytes(), 0u);
}

TEST(GraphSharedTest, WatermarkIsReachedAtExactlyTheLimit) {
  auto limited = make_shared_state(3);
  limited->on_enqueue(1);
  limited->on_enqueue(1);
  EXPECT_FALSE(limited->over_watermark());
  limited->on_enqueue(1);
  EXPECT_TRUE(limited->over_watermark());
  limited->on_dequeue(1);
  EXPECT_FALSE(limited->over_watermark());

  auto unlimited = make_shared_state(0);
  for (int i = 0; i < 1000; ++i) unlimited->on_enqueue(0);
  EXPECT_FALSE(unlimited->over_watermark());
}

// A task's takes stay on the total until the task settles them, less what
// it queues meanwhile: the total never falls below what is queued, and
// nothing is left pending once the run of tasks ends.
TEST(GraphSharedTest, DeferredTakesKeepTheTotalAtOrAboveTheQueuesUntilSettled) {
  auto g = make_shared_state(100);
  auto other = make_shared_state(100);
  for (int i = 0; i < 40; ++i) g->on_enqueue(1);
  other->on_enqueue(1);

  ASSERT_TRUE(g->defer_takes());
  EXPECT_FALSE(other->defer_takes());  // one graph's deferral at a time
  g->on_dequeue_many(3, 0);
  EXPECT_EQ(g->total_queued(), 40u);  // 37 queued, 3 pending
  g->on_enqueue_many(2, 0);           // netted against the pending takes
  EXPECT_EQ(g->total_queued(), 40u);  // 39 queued, 1 pending
  g->on_enqueue_many(2, 0);
  EXPECT_EQ(g->total_queued(), 41u);  // 41 queued, none pending
  other->on_dequeue(1);               // another graph's takes count at once
  EXPECT_EQ(other->total_queued(), 0u);

  // A run that goes on keeps a few takes pending, not many.
  g->on_dequeue_many(2, 0);
  g->settle_takes(true);
  EXPECT_EQ(g->total_queued(), 41u);
  g->on_dequeue_many(20, 0);
  g->settle_takes(true);
  EXPECT_EQ(g->total_queued(), 19u);
  // A send from inside the task sees the total without its takes.
  g->on_dequeue_many(4, 0);
  EXPECT_EQ(g->total_queued_before_enqueue(), 15u);
  g->on_dequeue_many(5, 0);
  g->settle_takes(false);
  EXPECT_EQ(g->total_queued(), 10u);
  // Closed: takes count at once again, and the thread may defer another's.
  g->on_dequeue(1);
  EXPECT_EQ(g->total_queued(), 9u);
  EXPECT_TRUE(other->defer_takes());
  other->settle_takes(false);
}

TEST(GraphSharedTest, TraceExistsOnlyWithACapacity) {
  auto off = make_shared_state(0, 0);
  EXPECT_EQ(off->trace(), nullptr);
  EXPECT_TRUE(off->trace_snapshot().empty());

  auto on = make_shared_state(0, 2);
  ASSERT_NE(on->trace(), nullptr);
  EXPECT_EQ(on->trace()->capacity(), 2u);
  on->trace()->record(4, 1, 0, 1, Timestamp(9));
  ASSERT_EQ(on->trace_snapshot().size(), 1u);
  EXPECT_EQ(on->trace_snapshot()[0].node, 4u);
}

TEST(GraphSharedTest, ResetClearsTheRunAndKeepsConfigurationPoolAndArena) {
  auto shared = make_shared_state(5, 4, 4096);
  const BufferPool* pool = shared->buffer_pool().get();

  shared->record_error(Error::kernel_failed("first run"));
  const char* old_text = shared->error_cstr();
  shared->cancel();
  shared->on_enqueue(64);
  shared->counter_add("n", 1);
  shared->trace()->record(0, 1, 0, 1, Timestamp(0));
  void* pooled;
  {
    auto guard = BufferPoolGuard::install(shared->buffer_pool());
    auto record = buffer_pool::alloc_pooled(1, 1024);
    pooled = record->block.ptr;
    buffer_pool::free_pooled(record.release());
  }

  shared->reset_run_state();

  EXPECT_FALSE(shared->has_error());
  EXPECT_EQ(shared->first_error(), std::nullopt);
  EXPECT_FALSE(shared->is_cancelled());
  EXPECT_EQ(shared->close_reason(), CLOSE_NORMAL);
  EXPECT_EQ(shared->total_queued(), 0u);
  EXPECT_EQ(shared->total_queued_bytes(), 0u);
  EXPECT_TRUE(shared->counter_names().empty());
  EXPECT_TRUE(shared->trace_snapshot().empty());
  EXPECT_STREQ(shared->error_cstr(), "");

  // Kept: the configuration, the pool with its blocks, the arena's texts.
  EXPECT_EQ(shared->config().max_queued_packets, 5u);
  EXPECT_EQ(shared->buffer_pool().get(), pool);
  {
    auto guard = BufferPoolGuard::install(shared->buffer_pool());
    auto record = buffer_pool::alloc_pooled(1, 1024);
    EXPECT_EQ(record->block.ptr, pooled);
    buffer_pool::free_pooled(record.release());
  }
  shared->record_error(Error::kernel_failed("second run"));
  EXPECT_STREQ(shared->error_cstr(), "kernel failed: second run");
  EXPECT_STREQ(old_text, "kernel failed: first run");
}

// What the C buffer constructors do during a kernel call: pooled memory
// wrapped as an external buffer whose release returns it.
Packet pooled_buffer_packet(std::int64_t bytes) {
  auto record = buffer_pool::alloc_pooled(1, static_cast<std::size_t>(bytes));
  EXPECT_TRUE(record);
  ExternalBuffer buffer(&buffer_pool::free_pooled, nullptr);
  buffer.data = record->block.ptr;
  buffer.shape[0] = bytes;
  buffer.strides[0] = 1;
  buffer.element_count = static_cast<std::uint64_t>(bytes);
  buffer.byte_length = static_cast<std::uint64_t>(bytes);
  buffer.ndim = 1;
  buffer.dtype = VORLIT_DTYPE_U8;
  std::memset(buffer.data, 7, static_cast<std::size_t>(bytes));
  buffer.user_data = record.release();
  return Packet::from_external_buffer(std::move(buffer));
}

TEST(GraphSharedTest, BufferDroppedByTheConsumerIsReusedByTheNextCall) {
  auto shared = make_shared_state(0, 0, 8192);
  void* first;
  {
    auto guard = BufferPoolGuard::install(shared->buffer_pool());
    Packet p = pooled_buffer_packet(4096);
    first = p.payload()->buffer_view()->data;
  }  // the consumer drops it
  auto guard = BufferPoolGuard::install(shared->buffer_pool());
  Packet again = pooled_buffer_packet(4096);
  EXPECT_EQ(again.payload()->buffer_view()->data, first);
}

TEST(GraphSharedTest, BufferReleasedAfterTheGraphIsGoneReturnsToALivePool) {
  auto shared = make_shared_state(0, 0, 8192);
  std::weak_ptr<BufferPool> pool = shared->buffer_pool();
  Packet held;
  {
    auto guard = BufferPoolGuard::install(shared->buffer_pool());
    held = pooled_buffer_packet(4096);
    // A block already on the free list, for the pool's destructor to free.
    pooled_buffer_packet(1024);
  }
  Packet copy = held;
  shared.reset();  // the graph is gone; the host still holds the buffer

  ASSERT_FALSE(pool.expired());
  EXPECT_EQ(static_cast<const unsigned char*>(copy.payload()->buffer_view()->data)[4095], 7);
  held = Packet();
  EXPECT_FALSE(pool.expired());
  copy = Packet();  // the last owner: the block goes back and the pool with it
  EXPECT_TRUE(pool.expired());
}

TEST(GraphSharedTest, HasErrorAlwaysFindsTheError) {
  auto shared = make_shared_state();
  std::atomic<bool> mismatch{false};
  std::atomic<bool> gave_up{false};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shared->has_error()) {
      if (std::chrono::steady_clock::now() > deadline) {
        gave_up = true;
        return;
      }
    }
    if (!shared->first_error()) mismatch = true;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&shared, t] { shared->record_error(Error::kernel_failed(std::to_string(t))); });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_FALSE(gave_up) << "no error became visible";
  EXPECT_FALSE(mismatch);
}

TEST(GraphSharedTest, ConcurrentCountersAndTotalsAddUp) {
  auto shared = make_shared_state();
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < kEach; ++i) {
        shared->counter_add("hits", 1);
        shared->on_enqueue(10);
        shared->on_dequeue(10);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared->counter_value("hits"), kThreads * kEach);
  EXPECT_EQ(shared->total_queued(), 0u);
  EXPECT_EQ(shared->total_queued_bytes(), 0u);
}

}  // namespace
}  // namespace vorlit
