// Benchmarks of the market-data hot paths: envelope decoding, applying depth rows to the book, and one
// full emission step of the depth task. Each benchmark has a plain reference (a decode into a generic
// value tree, a book kept in std::map) measured in the same run; the ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/envelope.h"
#include "depthfeed/order_book.h"
#include "depthfeed/screened_for_test.h"

namespace {

using namespace corvex;

// ---- message bytes ---------------------------------------------------------------------------------

struct Writer {
  // Holds the encoded bytes; every builder call appends to it and returns *this, so a whole
  // message is written as one chain and read back through b.
  std::vector<std::uint8_t> b;
  Writer& byte(int v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // The count is OR-ed into the tag byte, so it must stay below 16; the reader recovers it by
  // masking the low four bits.
  Writer& map(int n) { return byte(0x80 | n); }
  // Counts of 16 or more, such as the 50-level snapshot sides, take a tag byte plus a two-byte
  // big-endian count.
  Writer& arr(int n) { return n < 16 ? byte(0x90 | n) : byte(0xDC).byte(n >> 8).byte(n & 0xFF); }
  Writer& str(std::string_view s) {
    // The length lives in the low five bits of the tag, so strings must be shorter than 32 bytes;
    // every key and value written here is.
    byte(0xA0 | static_cast<int>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Picks one of three forms: a single byte below 0x80, a tag plus two big-endian bytes up to
  // 0xFFFF, or else a tag plus the low four bytes. For example, 1200 is written as 0xCD, 0x04,
  // 0xB0, while seq 1234567 needs five bytes.
  Writer& uint(std::uint64_t v) {
    if (v < 0x80) return byte(static_cast<int>(v));
    if (v <= 0xFFFF) return byte(0xCD).byte(static_cast<int>(v >> 8)).byte(static_cast<int>(v & 0xFF));
    byte(0xCE);
    for (int i = 3; i >= 0; --i) byte(static_cast<int>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Writer& f64(double v) {
    // memcpy copies the bit pattern of the double without aliasing problems; the eight bytes are
    // then written most significant first.
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    byte(0xCB);
    for (int i = 7; i >= 0; --i) byte(static_cast<int>((bits >> (8 * i)) & 0xFF));
    return *this;
  }
};

// Nine key/value pairs follow, matching the count given to map(9); a mismatch would make a reader
// misparse the rest of the bytes.
std::vector<std::uint8_t> depth_bytes() {
  Writer w;
  w.map(9).str("seq").uint(1234567).str("type").str("depth").str("symbol").str("AAPL");
  w.str("position").uint(7).str("operation").uint(1).str("side").str("bid").str("price").f64(189.27);
  w.str("size").uint(1200).str("exchange").str("NSDQ");
  return w.b;
}

std::vector<std::uint8_t> trade_bytes() {
  Writer w;
  // Seven pairs: the trade carries a time string in place of position, operation and side.
  w.map(7).str("seq").uint(1234568).str("type").str("trade").str("symbol").str("AAPL");
  w.str("time").str("09:31:07.125").str("price").f64(189.28).str("size").uint(300).str("exchange").str("ARCA");
  return w.b;
}

// Five top-level pairs, then two arrays of `levels` entries each, every entry a five-element array
// of position, side, price, size and exchange.
std::vector<std::uint8_t> snapshot_bytes(int levels) {
  static const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
  Writer w;
  w.map(5).str("seq").uint(1234569).str("type").str("snapshot").str("symbol").str("AAPL");
  for (const char* side : {"bids", "asks"}) {
    w.str(side).arr(levels);
    for (int i = 0; i < levels; ++i) {
      // The side is told apart by the first letter of "bids" or "asks".
      const bool bid = side[0] == 'b';
      w.arr(5).uint(static_cast<std::uint64_t>(i)).str(bid ? "bid" : "ask");
      // Bid prices step down from 189.27 and ask prices step up from 189.28 by a cent per
      // position, with size 100+10i. For i = 2 that gives a bid of 189.25, an ask of 189.30, size
      // 120 and exchange "EDGX".
      w.f64(bid ? 189.27 - 0.01 * i : 189.28 + 0.01 * i).uint(100 + 10 * static_cast<std::uint64_t>(i)).str(exchanges[i % 5]);
    }
  }
  return w.b;
}

// ---- reference decoder: a generic tree, then field lookup by name ------------------------------------

struct Node {
  // One decoded value. kind says which of the following members holds it (u, i, f, s, items or
  // entries); the others keep their defaults.
  enum Kind { Nil, Bool, UInt, Int, Float, Str, Bin, Arr, Map, Ext } kind = Nil;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<Node, Node>> entries;
};

// Decodes one value at p into n and advances p past it, recursing for arrays and maps. It returns
// false on a truncated buffer, an unhandled tag, or nesting deeper than 1023.
bool read_tree(const std::uint8_t*& p, const std::uint8_t* end, Node& n, int depth) {
  if (p >= end || depth > 1023) return false;
  // need checks that k bytes remain before any multi-byte read, because be advances p without a
  // bounds check.
  auto need = [&](std::size_t k) { return static_cast<std::size_t>(end - p) >= k; };
  auto be = [&](int k) {
    std::uint64_t v = 0;
    for (int j = 0; j < k; ++j) v = (v << 8) | *p++;
    return v;
  };
  // The tag byte is consumed before dispatch; the check at the top guarantees it exists.
  const std::uint8_t m = *p++;
  auto text = [&](Node::Kind k, std::size_t len) {
    if (!need(len)) return false;
    n.kind = k;
    n.s.assign(reinterpret_cast<const char*>(p), len);
    p += len;
    return true;
  };
  // Each child is appended before it is read, so a failure leaves a partly filled node;
  // reference_decode then returns nullopt.
  auto seq = [&](std::size_t count) {
    n.kind = Node::Arr;
    for (std::size_t j = 0; j < count; ++j) {
      n.items.emplace_back();
      if (!read_tree(p, end, n.items.back(), depth + 1)) return false;
    }
    return true;
  };
  auto map = [&](std::size_t count) {
    n.kind = Node::Map;
    for (std::size_t j = 0; j < count; ++j) {
      n.entries.emplace_back();
      if (!read_tree(p, end, n.entries.back().first, depth + 1)) return false;
      if (!read_tree(p, end, n.entries.back().second, depth + 1)) return false;
    }
    return true;
  };
  // The single-byte forms are tested first: small non-negative integers below 0x80, then negative
  // ones at 0xE0 and above, sign-extended through int8_t.
  if (m < 0x80) {
    n.kind = Node::UInt;
    n.u = m;
    return true;
  }
  if (m >= 0xE0) {
    n.kind = Node::Int;
    n.i = static_cast<std::int8_t>(m);
    return true;
  }
  // Fixed-size string, array and map tags carry their length in the low bits, the same way Writer
  // encodes them.
  if ((m & 0xE0) == 0xA0) return text(Node::Str, m & 0x1F);
  if ((m & 0xF0) == 0x90) return seq(m & 0x0F);
  if ((m & 0xF0) == 0x80) return map(m & 0x0F);
  switch (m) {
    // Leaves kind as Nil.
    case 0xC0: return true;
    case 0xC2: case 0xC3: n.kind = Node::Bool; n.u = m & 1; return true;
    // Four-byte floats are widened to double.
    case 0xCA: { if (!need(4)) return false; auto bits = static_cast<std::uint32_t>(be(4)); float f; std::memcpy(&f, &bits, 4); n.kind = Node::Float; n.f = f; return true; }
    case 0xCB: { if (!need(8)) return false; auto bits = be(8); n.kind = Node::Float; std::memcpy(&n.f, &bits, 8); return true; }
    case 0xCC: if (!need(1)) return false; n.kind = Node::UInt; n.u = be(1); return true;
    case 0xCD: if (!need(2)) return false; n.kind = Node::UInt; n.u = be(2); return true;
    case 0xCE: if (!need(4)) return false; n.kind = Node::UInt; n.u = be(4); return true;
    case 0xCF: if (!need(8)) return false; n.kind = Node::UInt; n.u = be(8); return true;
    // The signed forms go through the integer type of matching width, so the sign is extended into
    // the 64-bit field.
    case 0xD0: if (!need(1)) return false; n.kind = Node::Int; n.i = static_cast<std::int8_t>(be(1)); return true;
    case 0xD1: if (!need(2)) return false; n.kind = Node::Int; n.i = static_cast<std::int16_t>(be(2)); return true;
    case 0xD2: if (!need(4)) return false; n.kind = Node::Int; n.i = static_cast<std::int32_t>(be(4)); return true;
    case 0xD3: if (!need(8)) return false; n.kind = Node::Int; n.i = static_cast<std::int64_t>(be(8)); return true;
    case 0xD9: if (!need(1)) return false; return text(Node::Str, be(1));
    case 0xDA: if (!need(2)) return false; return text(Node::Str, be(2));
    case 0xC4: if (!need(1)) return false; return text(Node::Bin, be(1));
    case 0xDC: if (!need(2)) return false; return seq(be(2));
    case 0xDE: if (!need(2)) return false; return map(be(2));
    default: return false;  // the benchmark messages use nothing else
  }
}

// A linear scan that returns the value of the first entry whose key is a string equal to name, or
// nullptr. Every lookup costs a pass over all entries, and that cost is part of what the reference
// measures.
const Node* field(const Node& map, std::string_view name) {
  for (const auto& [k, v] : map.entries)
    if (k.kind == Node::Str && k.s == name) return &v;
  return nullptr;
}
// num and whole dereference n, so the field must be present; only text_of maps a missing field to
// an empty string.
double num(const Node* n) { return n->kind == Node::Float ? n->f : n->kind == Node::UInt ? double(n->u) : double(n->i); }
std::int64_t whole(const Node* n) { return n->kind == Node::UInt ? std::int64_t(n->u) : n->i; }
std::string text_of(const Node* n) { return n ? n->s : std::string(); }

std::optional<L2Envelope> reference_decode(const std::vector<std::uint8_t>& bytes) {
  Node root;
  const std::uint8_t* p = bytes.data();
  // The top level must be a map; anything else, or a decode failure, yields nullopt.
  if (!read_tree(p, p + bytes.size(), root, 1) || root.kind != Node::Map) return std::nullopt;
  const Node* seq = field(root, "seq");
  const Node* type = field(root, "type");
  if (!seq || !type) return std::nullopt;
  L2Envelope env;
  // seq is read as unsigned, which is how Writer::uint encodes it.
  env.seq = seq->u;
  if (type->s == "depth") {
    // Each payload field is found by name with a fresh scan, so a depth message costs seven
    // further lookups after the tree is built.
    env.payload = DepthMessage{text_of(field(root, "symbol")), static_cast<std::int32_t>(whole(field(root, "position"))),
                               static_cast<std::int32_t>(whole(field(root, "operation"))), text_of(field(root, "side")),
                               num(field(root, "price")), whole(field(root, "size")), text_of(field(root, "exchange"))};
  } else if (type->s == "trade") {
    env.payload = TradeMessage{text_of(field(root, "symbol")), text_of(field(root, "time")), num(field(root, "price")),
                               whole(field(root, "size")), text_of(field(root, "exchange"))};
  } else if (type->s == "snapshot") {
    SnapshotMessage snap{text_of(field(root, "symbol")), {}, {}};
    // Both sides are filled by the same loop. Entries are positional arrays, and a fifth element,
    // when present, is the exchange.
    for (auto [name, list] : {std::pair{"bids", &snap.bids}, std::pair{"asks", &snap.asks}})
      for (const Node& e : field(root, name)->items)
        list->push_back(SnapshotEntry{static_cast<std::int32_t>(whole(&e.items[0])), e.items[1].s, num(&e.items[2]),
                                      whole(&e.items[3]), e.items.size() > 4 ? e.items[4].s : std::string()});
    env.payload = std::move(snap);
  } else {
    return std::nullopt;
  }
  return env;
}

template <class Decode>
void run_decode(benchmark::State& state, const std::vector<std::uint8_t>& bytes, Decode decode) {
  for (auto _ : state) {
    // DoNotOptimize keeps the decoded value alive so the decode is not discarded. A failed decode
    // marks the run as an error rather than timing nothing.
    auto env = decode(bytes);
    benchmark::DoNotOptimize(env);
    if (!env) state.SkipWithError("decode failed");
  }
  // Counting one item per iteration makes the output report items per second.
  state.SetItemsProcessed(state.iterations());
}

void decode_ours(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  run_decode(state, bytes, [](const std::vector<std::uint8_t>& b) { return decode_l2_envelope(b); });
}

void decode_reference(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  run_decode(state, bytes, reference_decode);
}

// The messages are built once during static initialisation, so encoding cost stays out of every
// timed loop.
const auto kDepthMsg = depth_bytes();
const auto kTradeMsg = trade_bytes();
const auto kSnapshotMsg = snapshot_bytes(50);

void BM_decode_depth(benchmark::State& s) { decode_ours(s, kDepthMsg); }
void BM_decode_depth_reference(benchmark::State& s) { decode_reference(s, kDepthMsg); }
void BM_decode_trade(benchmark::State& s) { decode_ours(s, kTradeMsg); }
void BM_decode_trade_reference(benchmark::State& s) { decode_reference(s, kTradeMsg); }
void BM_decode_snapshot50(benchmark::State& s) { decode_ours(s, kSnapshotMsg); }
void BM_decode_snapshot50_reference(benchmark::State& s) { decode_reference(s, kSnapshotMsg); }

BENCHMARK(BM_decode_depth);
BENCHMARK(BM_decode_depth_reference);
BENCHMARK(BM_decode_trade);
BENCHMARK(BM_decode_trade_reference);
BENCHMARK(BM_decode_snapshot50);
BENCHMARK(BM_decode_snapshot50_reference);

// ---- reference book: std::map per side ----------------------------------------------------------

struct MapBook {
  // Levels are keyed by book position, not by price, so one price can appear at several positions.
  std::map<std::int32_t, BookLevel> bids, asks;
  std::chrono::steady_clock::time_point last_update;
  std::uint64_t update_count = 0;

  void apply(const DepthRow& r) {
    auto& side = r.side == BookSide::Bid ? bids : asks;
    // A Delete, or any row with size 0, removes the position. Every other row overwrites it, so an
    // Insert onto an occupied position replaces the level.
    if (r.operation != DepthOperation::Delete && r.size != 0)
      side[r.position] = BookLevel{r.exchange, r.price, r.size};
    else
      side.erase(r.position);
    // Each row also reads the steady clock and increments the counter, so that cost is part of
    // every timed apply.
    last_update = std::chrono::steady_clock::now();
    ++update_count;
  }
};

const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "CHX", "NYSE"};

// A feed-like row stream over `positions` positions per side: mostly size updates, with inserts and
// deletes that keep the book near its size.
std::vector<DepthRow> row_stream(int positions, std::size_t count) {
  // The fixed seed makes both apply benchmarks replay the identical row sequence for a given
  // position count.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pos(0, positions - 1);
  std::uniform_int_distribution<int> op(0, 99);
  std::uniform_int_distribution<int> size(1, 50);
  std::vector<DepthRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int p = pos(rng);
    const int o = op(rng);
    const bool bid = rng() & 1;
    // A draw from 0 to 99 gives roughly 70% updates, 15% inserts and 15% deletes.
    const DepthOperation operation = o < 70 ? DepthOperation::Update : o < 85 ? DepthOperation::Insert : DepthOperation::Delete;
    // Integer division by three puts three consecutive positions on one price: bid positions 0 to
    // 2 sit at 189.27, and 3 to 5 at 189.26.
    const double price = bid ? 189.27 - 0.01 * (p / 3) : 189.28 + 0.01 * (p / 3);
    // Sizes run from 100 to 5000 in steps of 100. The exchange is drawn before the size because a
    // braced initialiser evaluates left to right.
    rows.push_back(DepthRow{kExchanges[rng() % 8], price, 100 * size(rng), p, bid ? BookSide::Bid : BookSide::Ask,
                            operation});
  }
  return rows;
}

// Inserts every position on both sides with size 100+p, so the book is full before timing starts;
// each ask uses the exchange three places on from its bid.
std::vector<DepthRow> full_book_rows(int positions) {
  std::vector<DepthRow> rows;
  for (int p = 0; p < positions; ++p) {
    rows.push_back(DepthRow{kExchanges[p % 8], 189.27 - 0.01 * (p / 3), 100 + p, p, BookSide::Bid, DepthOperation::Insert});
    rows.push_back(DepthRow{kExchanges[(p + 3) % 8], 189.28 + 0.01 * (p / 3), 100 + p, p, BookSide::Ask,
                            DepthOperation::Insert});
  }
  return rows;
}

// A power of two, so i & (kStream - 1) wraps the index over the stream without a division.
constexpr std::size_t kStream = 1 << 16;

void BM_apply_depth_row(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  std::vector<Screened<DepthChange>> rows;
  // Rows are wrapped as Screened before timing, so only apply_depth_change is measured.
  for (auto& r : row_stream(positions, kStream)) rows.push_back(testing_support::screened(std::move(r)));
  OrderBook book = new_order_book("AAPL");
  for (const auto& r : full_book_rows(positions)) apply_depth_change(book, testing_support::screened(r));
  std::size_t i = 0;
  for (auto _ : state) {
    apply_depth_change(book, rows[i++ & (kStream - 1)]);
    // ClobberMemory makes the book writes happen on each iteration instead of being deferred or
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_apply_depth_row_reference(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  const auto rows = row_stream(positions, kStream);
  MapBook book;
  for (const auto& r : full_book_rows(positions)) book.apply(r);
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply(rows[i++ & (kStream - 1)]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// 10, 30 and 1000 positions per side show how the cost grows with book size.
BENCHMARK(BM_apply_depth_row)->Arg(10)->Arg(30)->Arg(1000);
BENCHMARK(BM_apply_depth_row_reference)->Arg(10)->Arg(30)->Arg(1000);

// ---- one emission step of the depth task ----------------------------------------------------------

constexpr std::size_t kShownDepth = 30;

struct Emission {
  // One emission's output, filled the same way by both steps so their results can be compared.
  std::vector<AggregatedLevel> bids, asks;
  std::optional<double> spread, best_bid, best_ask;
  std::uint64_t update_count = 0;
  DepthStats stats;
};

// Aggregate the bids to the depth, the asks fully; drop asks at or below the best bid; cut the asks;
// best prices of the whole book; advance the metrics.
Emission emission_step(const OrderBook& book, DepthMetrics& metrics) {
  Emission e;
  // Bids are cut to the shown depth during aggregation; descending puts the highest bid first.
  e.bids = aggregate_levels(book.bids, kShownDepth, true);
  const double filter = book_best_bid(book).value_or(0.0);
  // Asks are aggregated without a limit because the cut must come after crossed levels are
  // removed; cutting first could leave fewer than 30 asks.
  e.asks = aggregate_levels(book.asks, kNoLevelLimit, false);
  // With no bid the filter is 0 and nothing is dropped. Otherwise asks at or below the best bid
  // are removed: with a best bid of 189.27, an ask at 189.27 goes. The negated comparison also
  // drops NaN prices.
  if (filter > 0.0) std::erase_if(e.asks, [&](const AggregatedLevel& l) { return !(l.price > filter); });
  if (e.asks.size() > kShownDepth) e.asks.resize(kShownDepth);
  // The best prices come from the whole book, not from the aggregated and filtered levels.
  e.best_bid = book_best_bid(book);
  e.best_ask = book_best_ask(book);
  if (e.best_bid && e.best_ask) e.spread = *e.best_ask - *e.best_bid;
  e.update_count = book.update_count;
  // The metrics are updated in place, so each call advances their windows.
  e.stats = update_depth_metrics(metrics, e.bids, e.asks, e.best_bid);
  return e;
}

// The same step done plainly: std::map aggregation and std::deque windows.
struct DequeMetrics {
  // prev is the last best bid seen; pressure holds up to 20 ratios; im5, im20 and im100 hold
  // imbalance values, with running sums in s5, s20 and s100; ticks holds up to 20 best-bid moves.
  std::optional<double> prev;
  std::deque<double> pressure, im5, im20, im100;
  std::deque<int> ticks;
  double s5 = 0, s20 = 0, s100 = 0;

  DepthStats update(const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                    std::optional<double> best_bid) {
    std::int64_t b = 0, a = 0;
    for (const auto& l : bids) b += l.total_size;
    for (const auto& l : asks) a += l.total_size;
    DepthStats s;
    // Pressure is total bid size over total ask size, or 1.0 when no asks are shown; 3000 bid
    // against 1500 ask gives 2.0.
    s.pressure = a > 0 ? double(b) / double(a) : 1.0;
    pressure.push_back(s.pressure);
    if (pressure.size() > 20) pressure.pop_front();
    // The z-score needs at least five samples and uses the population standard deviation; a spread
    // near zero gives 0 instead of dividing by it.
    if (pressure.size() >= 5) {
      double sum = 0, sq = 0;
      for (double v : pressure) sum += v;
      const double mean = sum / double(pressure.size());
      for (double v : pressure) sq += (v - mean) * (v - mean);
      const double sd = std::sqrt(sq / double(pressure.size()));
      s.pressure_z = sd > 1e-9 ? (s.pressure - mean) / sd : 0.0;
    }
    // Skipped when both sides are empty, since the imbalance would divide by zero.
    if (b + a > 0) {
      // The imbalance lies in [-1, 1]; 300 bid against 100 ask gives 0.5.
      const double x = double(b - a) / double(b + a);
      // Each window keeps a running sum, adding the new value and subtracting the one that falls
      // out, so the sum is never recomputed.
      auto push = [x](std::deque<double>& w, double& sum, std::size_t limit) {
        w.push_back(x);
        sum += x;
        if (w.size() > limit) {
          sum -= w.front();
          w.pop_front();
        }
      };
      push(im5, s5, 5);
      push(im20, s20, 20);
      push(im100, s100, 100);
    }
    if (best_bid) {
      // Moves smaller than 0.00001 count as unchanged and push nothing, so ticks records only real
      // moves; the first best bid only seeds prev.
      if (prev && *best_bid > *prev + 0.00001) ticks.push_back(1);
      else if (prev && *best_bid < *prev - 0.00001) ticks.push_back(-1);
      if (ticks.size() > 20) ticks.pop_front();
      prev = best_bid;
    }
    // Upticks and downticks are recounted over the whole window on each call.
    for (int t : ticks) (t > 0 ? s.upticks : s.downticks)++;
    s.cum5 = s5;
    s.cum20 = s20;
    s.cum100 = s100;
    return s;
  }
};

std::vector<AggregatedLevel> map_aggregate(const std::map<std::int32_t, BookLevel>& side, std::size_t limit,
                                           bool descending) {
  // Keying on the price rounded to four decimals merges floating prices that differ only beyond
  // that; 189.27 becomes 1892700. std::map keeps the keys ascending.
  std::map<std::int64_t, AggregatedLevel> merged;
  for (const auto& [position, level] : side) {
    auto [it, fresh] = merged.try_emplace(std::llround(level.price * 10000.0));
    // The first level seen at a price supplies the stored price.
    if (fresh) it->second.price = level.price;
    it->second.total_size += level.size;
    it->second.exchanges.emplace_back(level.exchange, level.size);
  }
  std::vector<AggregatedLevel> out;
  out.reserve(merged.size());
  for (auto& [key, level] : merged) out.push_back(std::move(level));
  // Reversed for bids so the highest price comes first, then cut to limit.
  if (descending) std::reverse(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

Emission reference_emission_step(const MapBook& book, DequeMetrics& metrics) {
  Emission e;
  e.bids = map_aggregate(book.bids, kShownDepth, true);
  std::optional<double> best_bid, best_ask;
  // MapBook is keyed by position, not price, so finding the best prices needs a full scan of each
  // side.
  for (const auto& [p, l] : book.bids) best_bid = best_bid ? std::max(*best_bid, l.price) : l.price;
  for (const auto& [p, l] : book.asks) best_ask = best_ask ? std::min(*best_ask, l.price) : l.price;
  const double filter = best_bid.value_or(0.0);
  // No practical limit, for the same reason as in emission_step.
  e.asks = map_aggregate(book.asks, std::numeric_limits<std::size_t>::max(), false);
  if (filter > 0.0) std::erase_if(e.asks, [&](const AggregatedLevel& l) { return !(l.price > filter); });
  if (e.asks.size() > kShownDepth) e.asks.resize(kShownDepth);
  e.best_bid = best_bid;
  e.best_ask = best_ask;
  if (best_bid && best_ask) e.spread = *best_ask - *best_bid;
  e.update_count = book.update_count;
  e.stats = metrics.update(e.bids, e.asks, e.best_bid);
  return e;
}

void BM_emission_step(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  OrderBook book = new_order_book("AAPL");
  // The book is filled once and never changes, so every iteration aggregates the same book while
  // the metric windows keep advancing.
  for (const auto& r : full_book_rows(positions)) apply_depth_change(book, testing_support::screened(r));
  DepthMetrics metrics = new_depth_metrics();
  for (auto _ : state) {
    Emission e = emission_step(book, metrics);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_emission_step_reference(benchmark::State& state) {
  const int positions = static_cast<int>(state.range(0));
  MapBook book;
  for (const auto& r : full_book_rows(positions)) book.apply(r);
  DequeMetrics metrics;
  for (auto _ : state) {
    Emission e = reference_emission_step(book, metrics);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

// Results are shown in microseconds, for 30, 300 and 3000 positions per side.
BENCHMARK(BM_emission_step)->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_emission_step_reference)->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

// ---- ratios ------------------------------------------------------------------------------------------

void print_targets(const bench::RecordingReporter& rep) {
  // Prints the ratios from the recorded results before the targets.
  bench::print_ratios(rep);
  auto at = [&](const std::string& n) { return rep.at(n); };
  // The targets this code is held to.
  std::printf("\ntargets:\n");
  // Each value is treated as nanoseconds per item, and a result that is not positive skips its
  // line. 1e3 / ns gives millions of rows per second, so 200 ns is 5 M rows/s.
  if (const double ns = at("BM_apply_depth_row/30"); ns > 0)
    std::printf("  apply_depth_row, 30 positions: %.2f M rows/s (target >= 5)\n", 1e3 / ns);
  if (const double ns = at("BM_emission_step/3000"); ns > 0)
    std::printf("  emission step, 3000 positions: %.1f us (target < 1000)\n", ns / 1e3);
  if (const double ns = at("BM_emission_step/30"); ns > 0)
    std::printf("  emission step, 30 positions: %.2f us (target < 50)\n", ns / 1e3);
  if (const double ns = at("BM_decode_depth"); ns > 0)
    std::printf("  depth envelope decode: %.0f ns (target < 500)\n", ns);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize consumes the library's own flags; any argument left over is an error, and the run
  // exits with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RecordingReporter reporter;
  // The recording reporter keeps the results so the ratios and targets can be printed after all
  // benchmarks finish.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_targets(reporter);
  benchmark::Shutdown();
  return 0;
}
