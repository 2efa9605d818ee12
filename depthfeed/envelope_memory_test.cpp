// How much memory a snapshot may claim before its entries are read. A message states how many
// entries it holds; a reader that sets room aside for that many at once lets a few bytes of a
// message ask for gigabytes. Room is set aside only for as many entries as the message's bytes can
// hold, each counted at the fewest bytes an entry can take.
//
// The test counts allocations through the global allocation functions, which this file replaces
// for the whole test program; only the thread that asks is counted, and only while it asks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "depthfeed/envelope.h"
#include "depthfeed/msgpack_test_encoder.h"
#include "depthfeed/records.h"

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_largest = 0;
}  // namespace

// Every unaligned form, so that whatever one form allocates another form may free.
void* operator new(std::size_t n) {
  if (g_counting && n > g_largest) g_largest = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace corvex {
namespace {

using testing_mp::Mp;

// The largest single allocation the call makes on this thread.
template <class F>
std::size_t largest_allocation(F&& f) {
  g_largest = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_largest;
}

std::vector<std::uint8_t> snapshot_of(std::uint32_t count, const std::function<void(Mp&)>& entry) {
  Mp m;
  m.map(5).kv("seq", [](Mp& v) { v.uint(1); }).kv("type", [](Mp& v) { v.str("snapshot"); });
  m.kv("symbol", [](Mp& v) { v.str("X"); }).kv("asks", [](Mp& v) { v.arr(0); });
  m.str("bids").arr32(count);
  for (std::uint32_t i = 0; i < count; ++i) entry(m);
  return m.bytes;
}

TEST(SnapshotMemory, RoomIsSetAsideOnlyForTheEntriesTheBytesCanHoldAndLongerListsAreNotRead) {
  const auto smallest_entry = [](Mp& m) { m.arr(4).fixint(1).str("").fixint(2).fixint(3); };
  const struct {
    const char* name;
    std::uint32_t count;
    std::function<void(Mp&)> entry;
    std::optional<std::string> error;
    std::uint32_t oversized;
  } cases[] = {
      // One byte an element: many elements, none of them an entry.
      {"a byte an element", kMaxBookPositions, [](Mp& m) { m.fixint(0); },
       "invalid type: integer `0`, expected struct SnapshotEntry", 0},
      // The fewest bytes a real entry takes: four one-byte fields in an array.
      {"the smallest entries, as many as a side holds", kMaxBookPositions, smallest_entry, std::nullopt, 0},
      // More entries than a side has positions: the list is passed over, whatever it holds.
      {"the smallest entries, one more than a side holds", kMaxBookPositions + 1, smallest_entry, std::nullopt,
       kMaxBookPositions + 1},
      {"three million of the smallest entries", 3'000'000, smallest_entry, std::nullopt, 3'000'000},
      {"a byte an element, more than a side holds", 3'000'000, [](Mp& m) { m.fixint(0); }, std::nullopt, 3'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = snapshot_of(c.count, c.entry);
    std::expected<L2Envelope, std::string> decoded;
    const std::size_t largest = largest_allocation([&] { decoded = decode_l2_envelope(bytes); });
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.error);
    } else {
      ASSERT_TRUE(decoded) << decoded.error();
      const auto& snapshot = std::get<SnapshotMessage>(decoded->payload);
      EXPECT_EQ(snapshot.oversized, c.oversized);
      EXPECT_EQ(snapshot.bids.size(), c.oversized ? 0u : c.count);
    }
    // Room for an entry of five bytes per five bytes of the message, and no more; none at all for
    // a list that is not read.
    const std::size_t bound = c.oversized ? 4096 : bytes.size() / 5 * sizeof(SnapshotEntry) + 4096;
    EXPECT_LE(largest, bound) << "message of " << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace corvex
