#pragma once

// The records in which market data travels from a feed (the market-data server or TWS market data)
// to the tasks of a market-depth session. Plain values: each is moved into its channel by the writer
// and owned by the receiving task once taken out.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvex {

enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

// Numbered as the wire and TWS number them.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// The most positions a side of a book may hold, numbered 0 up to one below it. Real books show a
// few dozen; the bound keeps a server that numbers its rows without end from growing the book
// (and every pass over it) without end.
inline constexpr std::int32_t kMaxBookPositions = 10'000;

// One change of one book level.
struct DepthRow {
  std::string exchange;  // exchange or market maker; empty when the source names none
  double price = 0.0;
  std::int64_t size = 0;
  std::int32_t position = 0;  // the level's row index on its side, as the source numbers it
  BookSide side = BookSide::Bid;
  DepthOperation operation = DepthOperation::Insert;

  friend bool operator==(const DepthRow&, const DepthRow&) = default;
};

// Rows that must reach the book together. The depth task applies a whole group under one hold of
// the book's lock, so no depth update ever shows part of it. With `reset_book` the book is emptied
// first and its depth figures start afresh: a complete picture of the book (a snapshot replaces
// whatever was shown), or the start of a new connection, whose rows owe nothing to the book the
// old one built. A group with `reset_book` and no rows just empties the book.
struct DepthGroup {
  bool reset_book = false;
  std::vector<DepthRow> rows;

  friend bool operator==(const DepthGroup&, const DepthGroup&) = default;
};

// What a depth channel carries: a single row (the usual case, applied as it comes) or a group.
using DepthChange = std::variant<DepthRow, DepthGroup>;

// The change that empties the book and starts its figures afresh.
inline DepthChange book_reset() { return DepthGroup{.reset_book = true, .rows = {}}; }

// One trade print.
struct TradePrint {
  std::string time;  // as the source writes it
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;

  friend bool operator==(const TradePrint&, const TradePrint&) = default;
};

// Running volume totals as the source reports them.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;

  friend bool operator==(const RtVolumeUpdate&, const RtVolumeUpdate&) = default;
};

// The company description of the symbol.
struct ContractInfo {
  std::string long_name;
  std::string industry;
  std::string category;

  friend bool operator==(const ContractInfo&, const ContractInfo&) = default;
};

// The current limit-up / limit-down price bands.
struct LuldBands {
  double limit_up = 0.0;
  double limit_down = 0.0;

  friend bool operator==(const LuldBands&, const LuldBands&) = default;
};

// The side and operation rules shared by every feed that speaks in texts and wire numbers:
// only the exact text "bid" is the bid side; 0 inserts, 2 deletes, anything else updates.
inline BookSide book_side_from_text(std::string_view side) {
  return side == "bid" ? BookSide::Bid : BookSide::Ask;
}
inline DepthOperation depth_operation_from_wire(std::int32_t op) {
  return op == 0 ? DepthOperation::Insert : op == 2 ? DepthOperation::Delete : DepthOperation::Update;
}

}  // namespace corvex
