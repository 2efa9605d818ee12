#pragma once
// The one gate between a market-data source and what the screen shows. The book, the tape and the
// volume figures take only Screened values, and only a MarketScreen makes them: a source that
// wants its rows, prints, volumes or bands shown has to hand them to the screen of its session's
// symbol, whatever it speaks (the market-data server, TWS directly or through the tunnel, the
// broker's own stream).
//
// The rules, the same for every source:
//  - the session's symbol only (compared without regard to ASCII case);
//  - prices and sizes as market_values.h has them; a row that deletes its level may carry 0;
//  - a row names a position of a side (0 up to kMaxBookPositions - 1);
//  - every text a value carries (a row's exchange or market maker, a print's exchange and time, a
//    ladder's exchange names) is the source's own and leaves the screen cut and cleaned as
//    clean_peer_text makes it: a Screened value cannot be made without that.
// A snapshot or a broker's ladder loses its bad entries and keeps the rest. Every drop is counted;
// the WARN line telling of drops comes at most once per `log_interval`, with the count of those
// it did not name. One screen may be shared by the tasks of one source (its count and its line
// are guarded).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broker/broker_event.h"
#include "core/model/market_values.h"
#include "depthfeed/records.h"

namespace spdlog {
class logger;
}

namespace corvex {

class MarketScreen;
struct BrokerLadder;

// The source's texts in a value, cut and cleaned in place. One for each kind a screen passes: a
// kind without one cannot be Screened.
void clean_texts(DepthRow& row);
void clean_texts(DepthGroup& group);
void clean_texts(DepthChange& change);
void clean_texts(TradePrint& print);
void clean_texts(RtVolumeUpdate& update);
void clean_texts(LuldBands& bands);
void clean_texts(BrokerLadder& ladder);
void clean_texts(BrokerEvent::Trade& trade);

// A value that has passed a MarketScreen, its texts cleaned. Readable by anyone; made only by the
// screen.
template <class T>
class Screened {
 public:
  const T& operator*() const& { return value_; }
  const T* operator->() const { return &value_; }
  // The value itself, for the one who applies it.
  T take() && { return std::move(value_); }

  friend bool operator==(const Screened& a, const Screened& b) { return a.value_ == b.value_; }
  friend bool operator==(const Screened& a, const T& b) { return a.value_ == b; }

 private:
  friend class MarketScreen;
  explicit Screened(T value) : value_(std::move(value)) { clean_texts(value_); }
  T value_;
};

// What a broker's stream shows as its ladder: each side best first, as the broker ranks it.
// `data` says whether any of the broker's book is in it: a ladder whose every level was refused
// shows as an empty book but holds none of the broker's data; a book the broker sent empty is its
// data.
struct BrokerLadder {
  std::vector<DepthLevel> bids;
  std::vector<DepthLevel> asks;
  bool data = true;
};

class MarketScreen {
 public:
  using Clock = std::chrono::steady_clock;

  MarketScreen(std::string symbol, std::shared_ptr<spdlog::logger> log,
               std::chrono::milliseconds log_interval = std::chrono::seconds(1));

  const std::string& symbol() const { return symbol_; }

  // True for the session's symbol; any other is counted as dropped.
  bool ours(std::string_view symbol, Clock::time_point now = Clock::now());
  // The same question asked without counting anything, for values of other symbols that are no
  // drops (a broker's quotes, which the trading state keeps for the positions and orders).
  bool is_symbol(std::string_view symbol) const;

  // The change that empties the book: it carries no value to check.
  static Screened<DepthChange> reset() { return Screened<DepthChange>(book_reset()); }

  std::optional<Screened<DepthChange>> row(DepthRow row, Clock::time_point now = Clock::now());
  // The group's sound rows in their order; bad rows are dropped, the rest kept.
  Screened<DepthChange> group(DepthGroup group, Clock::time_point now = Clock::now());
  // The rows that bring a book kept by position to the source's own (TWS's row lists): a row the
  // screen refuses becomes the removal of its position, so the level there before cannot stay
  // shown as the source's. One row alone, several as a group; nothing when none is left. `data`
  // says whether any of the source's own rows passed: emptied positions alone hold none of its data.
  struct PositionRows {
    std::optional<Screened<DepthChange>> change;
    bool data = false;
  };
  PositionRows positions(std::vector<DepthRow> rows, Clock::time_point now = Clock::now());
  std::optional<Screened<TradePrint>> print(TradePrint print, Clock::time_point now = Clock::now());
  // A print as the source's reader made it, or what it could not make a print of (a trade without
  // a price, at a time no calendar holds): that is dropped as a print the rules refuse is.
  std::optional<Screened<TradePrint>> print(std::expected<TradePrint, std::string> print,
                                            Clock::time_point now = Clock::now());
  // A total volume that is finite, not negative and at most 2^53; a VWAP of 0 (none yet) or a
  // sound price.
  std::optional<Screened<RtVolumeUpdate>> volume(RtVolumeUpdate update, Clock::time_point now = Clock::now());
  // Both bands sound prices (a band of 0 means the source has none on that side).
  std::optional<Screened<LuldBands>> bands(LuldBands bands, Clock::time_point now = Clock::now());

  // The broker's own forms: its ladder for the symbol (bad levels, and bad exchange entries of a
  // level, left out) and its prints.
  std::optional<Screened<BrokerLadder>> ladder(BrokerEvent::Depth depth, Clock::time_point now = Clock::now());
  std::optional<Screened<BrokerEvent::Trade>> print(BrokerEvent::Trade trade, Clock::time_point now = Clock::now());

  // Counts a value the caller left out by rules of its own (a message for a gone request, say),
  // with the same line.
  void drop(std::string_view what, Clock::time_point now = Clock::now());

  std::uint64_t dropped() const;

  // Whether row() would pass the row, asked without counting anything.
  bool passes(const DepthRow& row) const { return sound(row); }

 private:
  bool sound(const DepthRow& row) const;

  std::string symbol_;
  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mutex_;  // the count and the line's clock
  DropCount drops_;
};

}  // namespace corvex
