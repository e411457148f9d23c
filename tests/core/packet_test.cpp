/*
 * Exercises Packet handles, the reference-counted bodies behind them and the payloads that several
 * bodies can share. Copying a Packet shares its body; stamp_ingress, or a metadata change on a
 * shared packet, moves it to a new body over the same payload, and a writable view may copy the
 * payload as well. The tests tell these cases apart by body and payload pointers, reference counts
 * and the copy counters held by CowFrame. ReleaseCounter shows when the caller's memory is handed
 * back, which is expected once, after the last holder goes. Further tests repeat flag marking and
 * releases across eight threads and pin the debug text.
 */
#include "core/packet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace vorlit {
namespace {

// Counts release calls; each test owns its counter.
struct ReleaseCounter {
  // Atomic because the release runs on whichever thread drops the last reference.
  std::atomic<int> calls{0};
  std::atomic<void*> last{nullptr};
  // One callback serves both kinds of payload: a foreign payload passes its own object pointer, an
  // external buffer the user data given next to the callback. Either way the pointer must be a
  // ReleaseCounter.
  static void release(void* p) {
    // The foreign tests pass the counter itself as the caller's pointer.
    auto* self = static_cast<ReleaseCounter*>(p);
    self->last.store(p);
    self->calls.fetch_add(1);
  }
};

// Describes memory that stays with the caller, so data and counter must outlive the packets made
// from the result. Strides are in bytes and may be in any order. Shape and strides must have the
// same length, since the loop indexes both by the length of shape, and extents must not be
// negative because they are cast to unsigned.
ExternalBuffer external_i32(std::int32_t* data, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                            ReleaseCounter* counter, bool readonly = false) {
  ExternalBuffer e(&ReleaseCounter::release, counter);
  e.data = data;
  e.ndim = static_cast<std::uint32_t>(shape.size());
  e.dtype = VORLIT_DTYPE_I32;
  e.readonly = readonly;
  // Starts at 1 because it is a running product: shape {2, 3} gives 6 elements and a byte_length
  // of 24. Strides play no part, so shape {3} is 12 bytes even with a stride of 2^62.
  e.element_count = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    e.shape[k] = shape[k];
    e.strides[k] = strides[k];
    e.element_count *= static_cast<std::uint64_t>(shape[k]);
  }
  e.byte_length = e.element_count * 4;
  return e;
}

// A native payload type; the value 3 lets a test see that the data pointer reaches the stored
// object.
struct Opaque {
  int v = 3;
};

// The shape and dtype must be ones that create accepts, since its result is dereferenced without a
// check. The elements start as zeros, which the write tests rely on.
Packet buffer_packet(std::vector<std::int64_t> shape, std::uint32_t dtype) {
  return Packet::from_builtin(BuiltinPayload::Buffer(*BufferData::create(shape, dtype)));
}

// Pushes a counter frame for the length of a test body.
struct CowFrame {
  CowFrame() { packet::push_cow_counters(); }
  // Pops the frame if the test has not done so itself, which keeps the stack balanced when an
  // ASSERT leaves the body early.
  ~CowFrame() {
    if (!popped) packet::pop_cow_counters();
  }
  // To be called at most once per frame. The flag stops the destructor from popping again, which
  // would take away an enclosing frame.
  CowCopyCounters pop() {
    popped = true;
    return packet::pop_cow_counters();
  }
  bool popped = false;
};

TEST(PacketTest, ConstructorsGiveTypeIdSizeAndNonNullData) {
  ReleaseCounter rc;
  std::int32_t mem[6] = {};
  struct Case {
    const char* what;
    Packet p;
    std::uint64_t type_id, byte_size;
  };
  // The last two numbers in each row are the expected type id and byte size. "héllo" has five
  // characters but six bytes, as é takes two in UTF-8. The text with a NUL reports size 0, and so
  // does a foreign type id that is not registered. Buffers of shape {2, 3} hold six 4-byte
  // elements, 24 bytes, whether the engine or the caller owns them.
  Case cases[] = {
      {"bytes", Packet::from_bytes({1, 2, 3}), 1, 3},
      {"empty bytes", Packet::from_bytes({}), 1, 0},
      {"i64", Packet::from_i64(-7), 2, 8},
      {"f64", Packet::from_f64(0.5), 3, 8},
      {"bool", Packet::from_bool(true), 4, 1},
      {"str", Packet::from_string("héllo"), 5, 6},
      {"empty str", Packet::from_string(""), 5, 0},
      {"str with NUL", Packet::from_string(std::string_view("a\0b", 3)), 5, 0},
      {"buffer", buffer_packet({2, 3}, 7), 6, 24},
      {"zero buffer", buffer_packet({0}, 7), 6, 0},
      {"external", Packet::from_external_buffer(external_i32(mem, {2, 3}, {12, 4}, &rc)), 6, 24},
      {"unregistered foreign", Packet::from_foreign(&rc, 1234567, nullptr), 1234567, 0},
      {"native", Packet::from_native(Opaque{}), 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.p.type_id(), c.type_id);
    EXPECT_EQ(c.p.byte_size(), c.byte_size);
    // Holds for zero-length payloads too, so a size of 0 never goes with a null pointer in these
    // rows.
    EXPECT_NE(c.p.payload()->data_ptr(), nullptr);
    EXPECT_EQ(c.p.timestamp(), Timestamp::Unset());
    EXPECT_EQ(c.p.ref_count(), 1u);
    EXPECT_TRUE(c.p.metadata().empty());
    EXPECT_EQ(c.p.ingress_us(), 0u);
    // A new body over the same payload answers as the first one did.
    Packet stamped = c.p;
    stamped.stamp_ingress(5);
    EXPECT_NE(stamped.body(), c.p.body());
    EXPECT_EQ(stamped.type_id(), c.type_id);
    EXPECT_EQ(stamped.byte_size(), c.byte_size);
  }
  // Values sit where the data pointer says.
  Packet i = Packet::from_i64(42);
  EXPECT_EQ(*static_cast<const std::int64_t*>(i.payload()->data_ptr()), 42);
  Packet b = Packet::from_bool(true);
  EXPECT_EQ(*static_cast<const bool*>(b.payload()->data_ptr()), true);
  Packet s = Packet::from_string("abc");
  EXPECT_STREQ(static_cast<const char*>(s.payload()->data_ptr()), "abc");
  Packet x = Packet::from_external_buffer(external_i32(mem, {6}, {4}, &rc));
  EXPECT_EQ(x.payload()->data_ptr(), mem);
  Packet n = Packet::from_native(Opaque{});
  EXPECT_EQ(static_cast<const Opaque*>(n.payload()->data_ptr())->v, 3);

  // A default-constructed packet has no body, and its accessors answer with zeros and null.
  Packet empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.type_id(), 0u);
  EXPECT_EQ(empty.byte_size(), 0u);
  EXPECT_EQ(empty.ref_count(), 0u);
  EXPECT_EQ(empty.payload(), nullptr);
}

TEST(PacketTest, AsStrOnlyForValidUtf8Text) {
  EXPECT_EQ(Packet::from_string("ok").as_str(), "ok");
  EXPECT_EQ(Packet::from_string("").as_str(), "");
  // The byte 0xff cannot occur in UTF-8. Construction accepts it, and the refusal comes when the
  // text is asked for.
  EXPECT_FALSE(Packet::from_string("\xff").as_str());
  EXPECT_FALSE(Packet::from_i64(1).as_str());
  EXPECT_FALSE(Packet::from_bytes({'o', 'k'}).as_str());
  EXPECT_FALSE(Packet().as_str());
}

TEST(PacketTest, ForeignReleaseRunsOnceWithItsPointerWhenTheLastCopyGoes) {
  ReleaseCounter rc;
  {
    Packet a = Packet::from_foreign(&rc, 42, &ReleaseCounter::release);
    Packet b = a;
    EXPECT_EQ(a.ref_count(), 2u);
    // b still holds the body, so nothing is released here; the release runs when b goes out of
    // scope.
    a = Packet();
    EXPECT_EQ(rc.calls.load(), 0);
  }
  EXPECT_EQ(rc.calls.load(), 1);
  EXPECT_EQ(rc.last.load(), &rc);

  // A null pointer is never passed to release.
  ReleaseCounter unused;
  { Packet p = Packet::from_foreign(nullptr, 42, &ReleaseCounter::release); }
  EXPECT_EQ(unused.calls.load(), 0);
}

TEST(PacketTest, ForeignSizeComesFromTheRegistry) {
  const std::uint64_t id = packet::stable_id("packet_test.sized");
  // The 24 given here is what byte_size reports below, although obj is a plain int. The payload
  // takes its size from the registered type, not from the object.
  ASSERT_TRUE(packet::register_type_descriptor(id, "packet_test.sized", 24, 8));
  int obj = 0;
  Packet p = Packet::from_foreign(&obj, id, nullptr);
  EXPECT_EQ(p.type_id(), id);
  EXPECT_EQ(p.byte_size(), 24u);
  EXPECT_EQ(p.payload()->data_ptr(), &obj);
}

TEST(PacketTest, MetadataChangesStayWithThePacketTheyAreMadeOn) {
  Packet a = Packet::from_i64(1);
  a.set_metadata("k", MetadataValue::I64(1));
  Packet b = a;
  // Kept for comparing identity later; a goes on holding this body, so the pointer stays valid.
  const PacketBody* shared = a.body();

  // The body is shared at this point, so this write moves b to its own. The next one finds b
  // exclusive and changes that body in place.
  b.set_metadata("k", MetadataValue::I64(2));
  b.set_metadata("s", "text");
  EXPECT_EQ(a.metadata_value("k")->as_i64(), 1);
  EXPECT_FALSE(a.has_metadata("s"));
  EXPECT_EQ(b.metadata_value("k")->as_i64(), 2);
  EXPECT_EQ(b.metadata_value("s")->as_str(), "text");
  // b moved to a body of its own that still shares the payload; a kept its body.
  EXPECT_EQ(a.body(), shared);
  EXPECT_NE(b.body(), shared);
  EXPECT_EQ(a.body()->payload, b.body()->payload);

  // Removing on a shared packet also leaves the other holder alone.
  Packet c = b;
  EXPECT_EQ(c.remove_metadata("k"), MetadataValue::I64(2));
  EXPECT_EQ(b.metadata_value("k")->as_i64(), 2);
  EXPECT_FALSE(c.has_metadata("k"));
  // A missing key still gives the packet its own body.
  Packet d = b;
  EXPECT_EQ(d.remove_metadata("absent"), std::nullopt);
  EXPECT_NE(d.body(), b.body());

  // A value of another type replaces the old one.
  b.set_metadata("k", MetadataValue::Bool(true));
  EXPECT_TRUE(b.metadata_value("k")->is_bool());
}

TEST(PacketTest, MetadataKeysInBytewiseOrder) {
  Packet p = Packet::from_bool(false);
  for (const char* k : {"b", "a", "c", "B", "é"}) p.set_metadata(k, MetadataValue::I64(0));
  // Keys are ordered by their bytes: B is 0x42 and comes before a at 0x61, while é starts with
  // 0xC3 and comes after c.
  EXPECT_EQ(p.metadata_keys(), (std::vector<std::string>{"B", "a", "b", "c", "é"}));
  // An exclusive packet is changed in place.
  const PacketBody* body = p.body();
  p.set_metadata("z", MetadataValue::F64(1.5));
  EXPECT_EQ(p.body(), body);
}

TEST(PacketTest, EmptyPacketIgnoresMetadataAndStamps) {
  Packet p;
  // There is no body to hold metadata or a stamp, so these calls leave the packet empty.
  p.set_metadata("k", MetadataValue::I64(1));
  EXPECT_FALSE(p.has_metadata("k"));
  EXPECT_EQ(p.remove_metadata("k"), std::nullopt);
  EXPECT_TRUE(p.metadata_keys().empty());
  p.stamp_ingress(10);
  p.stamp_ingress_if_unset(10);
  EXPECT_EQ(p.ingress_us(), 0u);
  EXPECT_FALSE(p.mark_e2e_recorded());
  EXPECT_TRUE(p.empty());
}

TEST(PacketTest, StampIngressMakesANewBodyAndLeavesOtherHoldersAlone) {
  Packet a = Packet::from_i64(5);
  a.set_metadata("k", MetadataValue::I64(1));
  // Uses up the flag on the body that a and b are about to share, so that the check on b below
  // shows a fresh flag.
  ASSERT_TRUE(a.mark_e2e_recorded());
  Packet b = a;

  b.stamp_ingress(250);
  EXPECT_EQ(b.ingress_us(), 250u);
  EXPECT_EQ(a.ingress_us(), 0u);
  EXPECT_NE(a.body(), b.body());
  EXPECT_EQ(a.body()->payload, b.body()->payload);
  EXPECT_EQ(a.body()->metadata, b.body()->metadata);
  // The new body starts with the once-only flag cleared.
  EXPECT_TRUE(b.mark_e2e_recorded());
  EXPECT_FALSE(a.mark_e2e_recorded());

  // An ingress time of 0 reads as unstamped, so zero and negative times are raised to 1. A stamped
  // packet can then not be mistaken for an unstamped one.
  for (std::int64_t us : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
    b.stamp_ingress(us);
    EXPECT_EQ(b.ingress_us(), 1u) << us;
  }
}

TEST(PacketTest, StampIngressIfUnsetWritesTheSharedBodyOnce) {
  Packet a = Packet::from_i64(5);
  Packet b = a;
  // Unlike stamp_ingress, this writes into the shared body, so a sees the time as well. The first
  // stamp wins and 99 is ignored.
  b.stamp_ingress_if_unset(-3);
  EXPECT_EQ(a.ingress_us(), 1u);  // same body
  b.stamp_ingress_if_unset(99);
  EXPECT_EQ(a.ingress_us(), 1u);

  Packet c = Packet::from_i64(5);
  c.stamp_ingress(7);
  c.stamp_ingress_if_unset(9);
  EXPECT_EQ(c.ingress_us(), 7u);
}

TEST(PacketTest, MarkE2eRecordedIsTrueOncePerBodyAcrossThreads) {
  Packet p = Packet::from_i64(1);
  std::atomic<int> winners{0};
  // The count must match the number of threads started below; with fewer arrivals the waiting
  // threads would block for good. Starting together makes them compete for the one flag.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, copy = p]() mutable {
      start.arrive_and_wait();
      if (copy.mark_e2e_recorded()) winners.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(CopyOnWriteTest, ExclusiveBuiltinIsWrittenInPlaceWithoutCounting) {
  CowFrame frame;
  Packet p = Packet::from_bytes({1, 2, 3});
  // Both addresses are saved before the view is taken, to show that neither the body nor the
  // payload is replaced.
  const PacketBody* body = p.body();
  const void* data = p.payload()->data_ptr();
  auto b = p.make_mutable_builtin();
  ASSERT_TRUE(b);
  (*b)->as_bytes()->at(0) = 9;
  EXPECT_EQ(p.body(), body);
  EXPECT_EQ(p.payload()->data_ptr(), data);
  EXPECT_EQ(frame.pop(), (CowCopyCounters{0, 0}));
}

// The payload's bytes as the record's data word exposes them.
std::string content(const Packet& p) {
  // std::string compares length and raw bytes, zeros included, so the same comparison works for
  // numbers, text and buffers.
  return std::string(static_cast<const char*>(p.payload()->data_ptr()), p.byte_size());
}

TEST(CopyOnWriteTest, SharedBodyCopiesThePayloadAndTheOtherHolderKeepsItsValue) {
  struct Case {
    const char* what;
    Packet p;
    std::uint64_t bytes;
  };
  // The last number is what one copy adds to the byte counter. The buffer has 2 x 2 elements of
  // dtype 8, which is f64, so 32 bytes.
  Case cases[] = {
      {"bytes", Packet::from_bytes({1, 2, 3, 4}), 4},
      {"i64", Packet::from_i64(11), 8},
      {"bool", Packet::from_bool(false), 1},
      {"str", Packet::from_string("abc"), 3},
      {"buffer", buffer_packet({2, 2}, 8), 32},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CowFrame frame;
    // This second holder is what forces the copy; without it the view would be taken in place.
    Packet other = c.p;
    const std::string before = content(other);
    auto b = c.p.make_mutable_builtin();
    ASSERT_TRUE(b);
    BuiltinPayload& w = **b;
    // Each write alters the content, or the inequality below would prove nothing: 1 becomes 0xEE,
    // false becomes true, and the zero-filled buffer gets a 1. A kind without a branch here fails
    // the test, so a new row in the table needs its own write.
    switch (w.kind()) {
      case BuiltinPayload::Kind::Bytes: w.as_bytes()->at(0) = 0xEE; break;
      case BuiltinPayload::Kind::I64: *w.as_i64() = -1; break;
      case BuiltinPayload::Kind::Bool: *w.as_bool() = true; break;
      case BuiltinPayload::Kind::Str: *w.as_str() = "xyz"; break;
      case BuiltinPayload::Kind::Buffer: w.as_buffer()->bytes[0] = 1; break;
      default: FAIL();
    }
    EXPECT_EQ(content(other), before);
    EXPECT_NE(content(c.p), before);
    EXPECT_NE(c.p.body()->payload, other.body()->payload);
    EXPECT_EQ(c.p.ref_count(), 1u);
    EXPECT_EQ(other.ref_count(), 1u);
    EXPECT_EQ(frame.pop(), (CowCopyCounters{1, c.bytes}));
  }
}

TEST(CopyOnWriteTest, PayloadSharedByAnotherBodyIsCopiedAlthoughTheBodyIsExclusive) {
  CowFrame frame;
  Packet a = Packet::from_bytes({5, 6});
  Packet b = a;
  b.set_metadata("k", MetadataValue::I64(1));  // b: own body, same payload
  // Makes sure the case is the intended one: b is the sole holder of its body while the payload
  // has two bodies on it. A check of the body's count alone would miss the sharing and let the
  // write reach a.
  ASSERT_EQ(b.ref_count(), 1u);
  ASSERT_EQ(a.body()->payload, b.body()->payload);
  auto w = b.make_mutable_builtin();
  ASSERT_TRUE(w);
  (*w)->as_bytes()->at(1) = 0;
  EXPECT_EQ(a.payload()->builtin()->as_bytes()->at(1), 6);
  EXPECT_EQ(frame.pop(), (CowCopyCounters{1, 2}));
}

TEST(CopyOnWriteTest, MakeMutableBuiltinRefusals) {
  ReleaseCounter rc;
  std::int32_t mem[2] = {};
  {
    Packet empty;
    auto r = empty.make_mutable_builtin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot get a writable view of an empty packet");
  }
  // An external buffer reports the same type id as an engine buffer, yet it is not a builtin
  // payload for this call.
  Packet non_builtin[] = {Packet::from_foreign(&rc, 99, nullptr),
                          Packet::from_external_buffer(external_i32(mem, {2}, {4}, &rc))};
  for (Packet& p : non_builtin) {
    CowFrame frame;
    Packet other = p;
    auto r = p.make_mutable_builtin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "custom payload cannot be copied by the engine (only builtin types support CoW)");
    // With the other holder gone p is exclusive, and the refusal carries a different message.
    // Callers that match on the text must expect both.
    other = Packet();
    r = p.make_mutable_builtin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this packet is not a builtin payload; CoW not supported");
    EXPECT_EQ(frame.pop(), (CowCopyCounters{0, 0}));
  }
}

TEST(CopyOnWriteTest, ExclusiveWritableExternalBufferIsWrittenInPlace) {
  ReleaseCounter rc;
  std::int32_t mem[4] = {1, 2, 3, 4};
  {
    CowFrame frame;
    // Strides {4, 8} describe a column-major 2 x 2 matrix. Writing in place means the view keeps
    // these strides instead of turning them into row-major ones.
    Packet p = Packet::from_external_buffer(external_i32(mem, {2, 2}, {4, 8}, &rc));
    auto v = p.make_mutable_buffer();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data, mem);
    EXPECT_EQ(v->strides[0], 4);
    EXPECT_EQ(v->strides[1], 8);
    static_cast<std::int32_t*>(v->data)[3] = 40;
    EXPECT_EQ(frame.pop(), (CowCopyCounters{0, 0}));
    EXPECT_NE(p.payload()->external_buffer(), nullptr);
  }
  // Read after the packet is gone: the write through the view landed in the caller's own memory,
  // and no copy was left to write back.
  EXPECT_EQ(mem[3], 40);
  EXPECT_EQ(rc.calls.load(), 1);
}

TEST(CopyOnWriteTest, ReadOnlyExternalBufferIsCopiedEvenWhenExclusiveAndReleasedAtOnce) {
  ReleaseCounter rc;
  std::int32_t mem[4] = {1, 2, 3, 4};
  CowFrame frame;
  Packet p = Packet::from_external_buffer(external_i32(mem, {2, 2}, {4, 8}, &rc, /*readonly=*/true));
  auto v = p.make_mutable_buffer();
  ASSERT_TRUE(v);
  EXPECT_NE(v->data, mem);
  // The copy is dense and row-major: 4 bytes between columns and 2 x 4 = 8 between rows. Element
  // (i, j) is read from byte i*4 + j*8 of the source, so row 0 is 1, 3 and row 1 is 2, 4.
  EXPECT_EQ(v->strides[0], 8);
  EXPECT_EQ(v->strides[1], 4);
  std::int32_t got[4];
  std::memcpy(got, v->data, sizeof got);
  EXPECT_EQ(std::vector<std::int32_t>(got, got + 4), (std::vector<std::int32_t>{1, 3, 2, 4}));
  EXPECT_EQ(p.type_id(), kTypeBuffer);
  EXPECT_NE(p.payload()->builtin(), nullptr);
  EXPECT_EQ(frame.pop(), (CowCopyCounters{1, 16}));
  // Nobody else held the external buffer, so it went back at once.
  EXPECT_EQ(rc.calls.load(), 1);
}

TEST(CopyOnWriteTest, SharedExternalBufferIsCopiedAndReleasedWhenTheOtherHolderGoes) {
  ReleaseCounter rc;
  std::int32_t mem[3] = {7, 8, 9};
  CowFrame frame;
  Packet a = Packet::from_external_buffer(external_i32(mem, {3}, {4}, &rc));
  Packet b = a;
  auto v = b.make_mutable_buffer();
  ASSERT_TRUE(v);
  static_cast<std::int32_t*>(v->data)[0] = 70;
  // The 70 went into b's copy, while a still points at the caller's memory.
  EXPECT_EQ(mem[0], 7);
  EXPECT_EQ(a.payload()->external_buffer()->data, mem);
  EXPECT_EQ(frame.pop(), (CowCopyCounters{1, 12}));
  // The copy took over b alone. The external buffer stays out until a, its last holder, lets go.
  EXPECT_EQ(rc.calls.load(), 0);
  a = Packet();
  EXPECT_EQ(rc.calls.load(), 1);
}

TEST(CopyOnWriteTest, EngineBufferIsCopiedOnlyWhenShared) {
  Packet a = buffer_packet({2, 3}, 7);
  const void* original = a.payload()->data_ptr();
  {
    CowFrame frame;
    auto v = a.make_mutable_buffer();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data, original);
    EXPECT_EQ(frame.pop(), (CowCopyCounters{0, 0}));
  }
  // A new frame, so the zero result of the exclusive case does not mix with the shared one. The
  // copy below adds 2 x 3 x 4 = 24 bytes.
  CowFrame frame;
  Packet b = a;
  auto v = b.make_mutable_buffer();
  ASSERT_TRUE(v);
  EXPECT_NE(v->data, original);
  EXPECT_EQ(v->shape[0], 2);
  EXPECT_EQ(v->shape[1], 3);
  EXPECT_EQ(v->strides[0], 12);
  EXPECT_EQ(v->ndim, 2u);
  EXPECT_EQ(v->dtype, 7u);
  static_cast<float*>(v->data)[0] = 1.0f;
  // Engine buffers start zero-filled, so 0.0 here shows that the write did not reach a.
  EXPECT_EQ(static_cast<const float*>(a.payload()->data_ptr())[0], 0.0f);
  EXPECT_EQ(frame.pop(), (CowCopyCounters{1, 24}));
}

TEST(CopyOnWriteTest, MakeMutableBufferRefusals) {
  {
    Packet empty;
    auto r = empty.make_mutable_buffer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot get a writable view of an empty packet");
  }
  CowFrame frame;
  Packet exclusive = Packet::from_i64(3);
  Packet shared = Packet::from_string("s");
  // Keeps the string packet shared, so the loop covers an exclusive and a shared packet. Both get
  // the same refusal, unlike the builtin view, whose message depends on sharing.
  Packet holder = shared;
  for (Packet* p : {&exclusive, &shared}) {
    auto r = p->make_mutable_buffer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "this packet is not an VorlitBuffer");
  }
  // The shared string was refused without being copied first.
  EXPECT_EQ(frame.pop(), (CowCopyCounters{0, 0}));
}

// A refused writable view changes nothing: the packet keeps sharing its
// body, and so its end-to-end flag, with the other holders.
TEST(CopyOnWriteTest, RefusedWritableViewKeepsTheBodyShared) {
  ReleaseCounter rc;
  std::int32_t mem[1] = {};
  struct Case {
    const char* what;
    Packet source;
    bool buffer_view;
  };
  // The external buffer has 3 elements 2^62 bytes apart, which puts the last one at offset 2 x
  // 2^62 = 2^63, one past the signed 64-bit range. The copy therefore fails before mem, which has
  // a single element, is read.
  Case cases[] = {
      {"builtin view of a foreign payload", Packet::from_foreign(&rc, 99, nullptr), false},
      {"buffer view of a string", Packet::from_string("s"), true},
      {"buffer view of an external buffer whose copy fails",
       Packet::from_external_buffer(external_i32(mem, {3}, {std::int64_t{1} << 62}, &rc, /*readonly=*/true)), true},
  };
  for (Case& c : cases) {
    Packet other = c.source;
    const bool refused = c.buffer_view ? !c.source.make_mutable_buffer() : !c.source.make_mutable_builtin();
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(c.source.body(), other.body()) << c.what;
    EXPECT_EQ(other.ref_count(), 2u) << c.what;
    // The flag belongs to the body, so marking through one holder uses it up for both. Had the
    // refused call moved the source to a new body, its own mark would succeed too and the same
    // packet would be recorded twice.
    EXPECT_TRUE(other.mark_e2e_recorded()) << c.what;
    EXPECT_FALSE(c.source.mark_e2e_recorded()) << c.what << ": the flag is still the other holder's";
  }
}

TEST(CopyOnWriteTest, FailedExternalCopyIsStillCountedAndKeepsThePayload) {
  ReleaseCounter rc;
  std::int32_t mem[1] = {};
  ExternalBuffer e = external_i32(mem, {3}, {std::int64_t{1} << 62}, &rc, /*readonly=*/true);
  CowFrame frame;
  Packet p = Packet::from_external_buffer(std::move(e));
  auto r = p.make_mutable_buffer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "buffer element offset overflow");
  // The counter records the attempt, not its success: 3 elements of 4 bytes are counted although
  // no copy came out.
  EXPECT_EQ(frame.pop(), (CowCopyCounters{1, 12}));
  EXPECT_NE(p.payload()->external_buffer(), nullptr);
  // The payload is still in the packet, so the caller's memory must not be given back yet.
  EXPECT_EQ(rc.calls.load(), 0);
}

TEST(CowCountersTest, StackFramesAreIndependentAndSaturate) {
  // Popping with no frame pushed gives zeros and is not an error.
  EXPECT_EQ(packet::pop_cow_counters(), (CowCopyCounters{0, 0}));
  // With no frame, copies happen but nothing is counted.
  packet::record_cow_copy(100);
  packet::push_cow_counters();
  packet::record_cow_copy(10);
  packet::push_cow_counters();
  packet::record_cow_copy(std::numeric_limits<std::uint64_t>::max());
  // A plain addition would wrap to 4 here. The byte total stays at the maximum instead, while the
  // number of copies still goes up to 2.
  packet::record_cow_copy(5);
  EXPECT_EQ(packet::pop_cow_counters(), (CowCopyCounters{2, std::numeric_limits<std::uint64_t>::max()}));
  // The inner frame's copies are not added to the outer one, which holds just its own 10 bytes.
  // The 100 recorded before the first push appears in neither.
  EXPECT_EQ(packet::pop_cow_counters(), (CowCopyCounters{1, 10}));
  EXPECT_EQ(packet::pop_cow_counters(), (CowCopyCounters{0, 0}));
}

TEST(ConcurrentReleaseTest, ForeignAndExternalPayloadsReleaseOnceWhenEightThreadsCloneAndDrop) {
  for (int round = 0; round < 20; ++round) {
    // Fresh counters for each round. They and mem are declared ahead of the packets and threads
    // that use them, and the joins come before the round ends, so a late release still finds them
    // alive.
    ReleaseCounter foreign_rc, external_rc;
    std::int32_t mem[4] = {};
    Packet foreign = Packet::from_foreign(&foreign_rc, 77, &ReleaseCounter::release);
    Packet external = Packet::from_external_buffer(external_i32(mem, {4}, {4}, &external_rc));
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Each thread holds its own references; the originals are dropped while they run.
      threads.emplace_back([&start, f = foreign, e = external, t]() mutable {
        start.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
          Packet f2 = f;
          Packet e2 = e;
          // e2 shares its body with e, so this gives it a body of its own over the same payload.
          // The release then has to wait for the last body, not just for the last packet on one
          // body. The modulo test does this on about a third of the passes, at different ones for
          // different threads.
          if (i % 3 == t % 3) e2.set_metadata("t", MetadataValue::I64(t));
        }
        // The captured references are dropped by the thread itself, so the last one can go on any
        // of them while others are still cloning.
        f = Packet();
        e = Packet();
      });
    }
    foreign = Packet();
    external = Packet();
    for (auto& t : threads) t.join();
    EXPECT_EQ(foreign_rc.calls.load(), 1);
    EXPECT_EQ(external_rc.calls.load(), 1);
  }
}

TEST(PacketDebugStringTest, RendersEachPayloadKind) {
  ReleaseCounter rc;
  std::int32_t mem[6] = {};
  ExternalBuffer ext = external_i32(mem, {2, 3}, {12, 4}, &rc);
  // f32 is 4 bytes wide like i32, so the byte length and strides set by external_i32 still fit.
  ext.dtype = VORLIT_DTYPE_F32;
  // Takes the packet by value and hands it back stamped, so rows can be written as single
  // expressions. An empty packet keeps its timestamp too, as the second row shows.
  auto at = [](Packet p, std::int64_t ts) {
    p.set_timestamp(Timestamp(ts));
    return p;
  };
  // Doubles print without an exponent: 1.0 gives 1, and 1e21 gives a 1 with 21 zeros. In text,
  // quotes, backslashes and control characters are escaped, and the invalid byte 0xff becomes the
  // three bytes of U+FFFD. The literal "a\xff" "b" is split because the hex escape would otherwise
  // take in the b.
  const std::pair<Packet, const char*> cases[] = {
      {Packet(), "Packet{type=Empty, ts=Unset}"},
      {at(Packet(), 7), "Packet{type=Empty, ts=7}"},
      {at(Packet::from_bytes({1, 2, 3}), 1), "Packet{type=Bytes[3], ts=1}"},
      {at(Packet::from_i64(-42), Timestamp::Done().value()), "Packet{type=I64(-42), ts=Done}"},
      {at(Packet::from_f64(1.0), 0), "Packet{type=F64(1), ts=0}"},
      {at(Packet::from_f64(0.5), 0), "Packet{type=F64(0.5), ts=0}"},
      {at(Packet::from_f64(1e21), 0), "Packet{type=F64(1000000000000000000000), ts=0}"},
      {at(Packet::from_f64(std::nan("")), 0), "Packet{type=F64(NaN), ts=0}"},
      {at(Packet::from_f64(-INFINITY), 0), "Packet{type=F64(-inf), ts=0}"},
      {at(Packet::from_bool(true), -3), "Packet{type=Bool(true), ts=-3}"},
      {at(Packet::from_bool(false), 0), "Packet{type=Bool(false), ts=0}"},
      {at(Packet::from_string("say \"hi\"\\\n\t\x01"), 0), "Packet{type=Str(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\"), ts=0}"},
      // C1 controls are control characters too; other two-byte characters are kept.
      {at(Packet::from_string("\xc2\x85\xc2\x9f\xc2\xa0\xc3\xa9"), 0),
       "Packet{type=Str(\"\\u{85}\\u{9f}\xc2\xa0\xc3\xa9\"), ts=0}"},
      {at(Packet::from_string("a\xff" "b"), 0), "Packet{type=Str(\"a\xef\xbf\xbd" "b\"), ts=0}"},
      {at(buffer_packet({2, 3}, 8), 0),
       "Packet{type=Buffer[2x3] dtype=8, ts=0}"},
      {at(Packet::from_external_buffer(std::move(ext)), 5), "Packet{type=Buffer[2x3] dtype=7 external, ts=5}"},
      {at(Packet::from_foreign(&rc, 123, nullptr), Timestamp::PreStream().value()),
       "Packet{type=Foreign(type#123), ts=PreStream}"},
      {at(Packet::from_native(Opaque{}), 0), "Packet{type=Native, ts=0}"},
  };
  for (const auto& [p, text] : cases) EXPECT_EQ(p.debug_string(), text);
}

TEST(PacketDebugStringTest, PartsPrintTheirContent) {
  EXPECT_EQ(Packet::from_i64(3).payload()->debug_string(), "I64(3)");
  EXPECT_EQ(Packet::from_bytes({1, 2}).payload()->debug_string(), "Bytes([1, 2])");
  EXPECT_EQ(Packet::from_native(Opaque{}).payload()->debug_string(), "Native");
  // The address is made up, which works because printing shows the pointer without following it.
  Foreign f(reinterpret_cast<void*>(0x1f), nullptr, 99, 0);
  EXPECT_EQ(f.debug_string(), "Foreign{ptr:0x1f, type_id:99}");
  // Two elements of dtype 4, i32, make 8 bytes with a stride of 4. The slots past ndim are printed
  // as well and hold zeros.
  auto buf = BufferData::create(std::vector<std::int64_t>{2}, 4);
  EXPECT_EQ(buf->debug_string(),
            "BufferData { bytes: [8 bytes], shape: [2, 0, 0, 0, 0, 0, 0, 0], strides: [4, 0, 0, 0, 0, 0, 0, 0], "
            "ndim: 1, dtype: 4 }");
}

}  // namespace
}  // namespace vorlit
