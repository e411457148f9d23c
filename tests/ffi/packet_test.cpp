/*
 * Checks the conversion between engine packets and the plain C record. An owned record carries one
 * reference to the packet body in its owner word, and converting it back takes that reference
 * over; a borrowed record adds none. A record without an owner but with data is one the caller
 * built, and it is wrapped as a foreign packet whose release function runs when the last reference
 * goes. With neither owner nor data it is an empty packet that keeps just its timestamp.
 */
#include "ffi/packet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace vorlit::ffi::packet {
namespace {

// Static state, because a release callback is a plain function that receives nothing but the data
// pointer. Constructing an instance clears the state, so a test that counts calls creates one
// first.
struct ReleaseCounter {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<void*> last{nullptr};
  static void release(void* p) {
    last.store(p);
    calls.fetch_add(1);
  }
  ReleaseCounter() {
    calls = 0;
    last = nullptr;
  }
};

void expect_words(const VorlitPacket& r, const void* data, std::uint64_t type_id, std::int64_t ts, const void* owner) {
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(r.type_id, type_id);
  EXPECT_EQ(r.timestamp, ts);
  EXPECT_EQ(r.owner, owner);
  // Records made by the engine leave release null; ownership travels in the owner word instead.
  EXPECT_EQ(r.release, nullptr);
}

TEST(PacketRecordTest, EmptyPacketRoundTripsItsTimestamp) {
  Packet p;
  p.set_timestamp(Timestamp(7));
  VorlitPacket r = own_packet(p);
  expect_words(r, nullptr, 0, 7, nullptr);
  Packet back = take_packet(r);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(back.timestamp(), Timestamp(7));

  // A fresh empty record carries the unset timestamp, not 0, which would be a valid time.
  expect_words(empty_record(), nullptr, 0, Timestamp::Unset().value(), nullptr);
}

TEST(PacketRecordTest, OwnedRecordCarriesOneBodyReferenceAndGivesItBack) {
  Packet p = Packet::from_i64(-12);
  p.set_timestamp(Timestamp(3));
  // The second reference keeps the body alive and allows counting from outside. Moving p into the
  // record adds none, so the count is 2: keep and the record.
  Packet keep = p;
  const PacketBody* body = p.body();
  VorlitPacket r = own_packet(std::move(p));
  expect_words(r, body->payload->data_ptr(), 2, 3, body);
  EXPECT_EQ(*static_cast<const std::int64_t*>(r.data), -12);
  EXPECT_EQ(keep.ref_count(), 2u);

  // The record's timestamp word wins; data and type_id are not looked at.
  r.timestamp = 11;
  r.data = nullptr;
  r.type_id = 0;
  Packet back = take_packet(r);
  EXPECT_EQ(back.body(), body);
  EXPECT_EQ(back.timestamp(), Timestamp(11));
  EXPECT_EQ(back.type_id(), 2u);
  EXPECT_EQ(keep.ref_count(), 2u);
  // Dropping the packet made from the record gives back the reference the record had carried,
  // leaving keep's.
  back = Packet();
  EXPECT_EQ(keep.ref_count(), 1u);
}

TEST(PacketRecordTest, BorrowedRecordTakesNoReference) {
  Packet p = Packet::from_string("abc");
  VorlitPacket r = borrow_packet(p);
  EXPECT_EQ(p.ref_count(), 1u);
  EXPECT_EQ(r.owner, p.body());
  EXPECT_STREQ(static_cast<const char*>(r.data), "abc");
  EXPECT_EQ(r.type_id, 5u);
  // The body can be found again from the record alone, without taking a reference.
  EXPECT_EQ(body_of(r), p.body());
}

TEST(PacketRecordTest, PayloadsWithoutStorageStillHaveADataWord) {
  struct Case {
    const char* what;
    Packet p;
  };
  // None of these payloads has any bytes to point at. A null data word would make them look like
  // an empty packet to a host that tests data.
  Case cases[] = {
      {"empty bytes", Packet::from_bytes({})},
      {"empty text", Packet::from_string("")},
      {"zero-extent buffer",
       Packet::from_builtin(BuiltinPayload::Buffer(*BufferData::create(std::vector<std::int64_t>{0, 3}, 0)))},
      {"external over null", Packet::from_external_buffer(ExternalBuffer(&ReleaseCounter::release, nullptr))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    VorlitPacket r = borrow_packet(c.p);
    EXPECT_NE(r.data, nullptr);
    EXPECT_NE(r.owner, nullptr);
  }
  // The external buffer over null uses the address 1.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(borrow_packet(cases[3].p).data), 1u);
  EXPECT_EQ(borrow_packet(cases[3].p).type_id, 6u);
}

TEST(PacketRecordTest, CallerBuiltRecordBecomesAForeignPacketThatReleasesOnce) {
  ReleaseCounter rc;
  int object = 0;
  VorlitPacket r{&object, 42, 9, nullptr, &ReleaseCounter::release};
  // With owner null and data set, the record is taken as built by the caller, and the packet takes
  // over the duty to call release.
  Packet p = take_packet(r);
  EXPECT_EQ(p.type_id(), 42u);
  EXPECT_EQ(p.timestamp(), Timestamp(9));
  EXPECT_EQ(p.byte_size(), 0u);  // 42 is not registered
  ASSERT_NE(p.payload()->foreign(), nullptr);
  Packet copy = p;
  VorlitPacket owned = own_packet(std::move(copy));
  EXPECT_EQ(owned.data, &object);
  EXPECT_EQ(owned.type_id, 42u);
  EXPECT_EQ(owned.release, nullptr);
  // The record in owned still holds a reference, so the release must not have run yet.
  p = Packet();
  EXPECT_EQ(ReleaseCounter::calls.load(), 0);
  // The returned packet is a temporary that dies at the end of this statement, which triggers the
  // single release with the object's address.
  take_packet(owned);  // the last reference goes here
  EXPECT_EQ(ReleaseCounter::calls.load(), 1);
  EXPECT_EQ(ReleaseCounter::last.load(), &object);
}

TEST(PacketRecordTest, ForeignSizeIsReadFromTheRegistry) {
  const std::uint64_t id = vorlit::packet::stable_id("ffi_packet_test.sized");
  // Registers a size of 40 with alignment 8. The object below is a plain int, so a byte size of 40
  // can only come from the registry.
  ASSERT_TRUE(vorlit::packet::register_type_descriptor(id, "ffi_packet_test.sized", 40, 8));
  int object = 0;
  Packet p = take_packet(VorlitPacket{&object, id, 0, nullptr, nullptr});
  EXPECT_EQ(p.byte_size(), 40u);
}

TEST(PacketRecordTest, RecordWithoutDataIsEmptyAndItsReleaseIsNeverCalled) {
  ReleaseCounter rc;
  // Without data there is no object to give back, so the type id 42 and the release function are
  // ignored and only the timestamp is kept.
  Packet p = take_packet(VorlitPacket{nullptr, 42, 5, nullptr, &ReleaseCounter::release});
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.timestamp(), Timestamp(5));
  p = Packet();
  EXPECT_EQ(ReleaseCounter::calls.load(), 0);
}

TEST(PacketRecordTest, DataWordsPointIntoThePayload) {
  std::int32_t mem[2] = {1, 2};
  Packet f = Packet::from_f64(2.5);
  EXPECT_EQ(*static_cast<const double*>(borrow_packet(f).data), 2.5);
  Packet b = Packet::from_bool(true);
  EXPECT_EQ(*static_cast<const bool*>(borrow_packet(b).data), true);
  Packet bytes = Packet::from_bytes({4, 5});
  EXPECT_EQ(static_cast<const std::uint8_t*>(borrow_packet(bytes).data)[1], 5);
  ExternalBuffer e(&ReleaseCounter::release, nullptr);
  e.data = mem;
  e.ndim = 1;
  e.shape[0] = 2;
  e.strides[0] = 4;
  e.dtype = VORLIT_DTYPE_I32;
  Packet ext = Packet::from_external_buffer(std::move(e));
  // The data word is the caller's own array, so an external buffer is viewed in place and not
  // copied.
  EXPECT_EQ(borrow_packet(ext).data, mem);
  EXPECT_EQ(borrow_packet(ext).type_id, 6u);
  struct Opaque {
    int v;
  };
  Packet n = Packet::from_native(Opaque{5});
  // A native C++ value has type id 0, yet its data word still points at the object, so only code
  // that knows the type can read it.
  EXPECT_EQ(borrow_packet(n).type_id, 0u);
  EXPECT_EQ(static_cast<const Opaque*>(borrow_packet(n).data)->v, 5);
}

}  // namespace
}  // namespace vorlit::ffi::packet
