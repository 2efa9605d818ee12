// Fuzzes what TWS sends, from the raw byte stream to the records the trading and market-data sides
// make of it: the frame splitter, the handshake's version reply, the message decoder at every server
// version this client speaks, and the conversions of what was decoded into orders, positions, book
// rows, trade prints and company descriptions. The depth rows go on, as the depth task sends them,
// through TWS's row lists into a book keyed by position, which must then hold exactly those lists,
// and whose merged levels must come out best first and no more than asked for.
//
// The input is the byte stream after the handshake bytes were sent: 4-byte big-endian lengths and
// their payloads, usually starting with the version reply. It is split once as it stands and twice
// arriving in pieces of varying size, and every split must yield the same frames.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text/peer_text.h"
#include "core/ibkr/mappings.h"
#include "depthfeed/market_screen.h"
#include "depthfeed/order_book.h"
#include "depthfeed/tws_row_list.h"
#include "core/json/record.h"
#include "core/model/records_json.h"
#include "depthfeed/ibkr_records.h"
#include "tws/decode.h"
#include "tws/wire.h"

namespace {

using namespace corvex;

struct Split {
  std::vector<std::string> frames;
  bool broken = false;
};

// Feeds the stream in pieces of 1, 2, 3, ... bytes (`step` 0: all at once), taking frames as soon
// as they are complete, as the connection's reader does.
Split split(std::string_view stream, std::size_t step) {
  Split out;
  tws::FrameSplitter splitter;
  std::size_t at = 0;
  std::size_t piece = 1;
  while (true) {
    const std::size_t n = step == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
    splitter.feed(stream.substr(at, n));
    at += n;
    piece = piece % 7 + step;
    for (;;) {
      auto next = splitter.next();
      if (!next) {
        if (next.error().text().empty()) std::abort();
        out.broken = true;
        return out;
      }
      if (!*next) break;
      if (next->value().empty()) std::abort();  // a frame of length 0 is refused
      out.frames.push_back(std::move(**next));
    }
    if (splitter.buffered() > stream.size()) std::abort();
    if (at == stream.size()) return out;
  }
}

std::size_t use(const tws::Incoming& message) {
  std::size_t bytes = 0;
  if (const auto* open = std::get_if<tws::OpenOrder>(&message)) {
    tws::OrderStatus status;
    status.order_id = open->order_id;
    status.status = open->status;
    bytes += serialize_order(ibkr::map_ibkr_order(*open, std::nullopt)).size();
    bytes += serialize_order(ibkr::map_ibkr_order(*open, status)).size();
    (void)ibkr::order_key(*open);
  } else if (const auto* status = std::get_if<tws::OrderStatus>(&message)) {
    bytes += ibkr::map_ibkr_order_status(status->status).size();
    (void)ibkr::order_key(*status);
  } else if (const auto* position = std::get_if<tws::PositionData>(&message)) {
    bytes += json::to_json_text(ibkr::map_ibkr_position(*position)).size();
  } else if (const auto* accounts = std::get_if<tws::ManagedAccounts>(&message)) {
    for (const auto& id : accounts->accounts) bytes += serialize_account(ibkr::map_ibkr_account(id)).size();
  } else if (const auto* depth = std::get_if<tws::DepthUpdate>(&message)) {
    bytes += depth_row_from_tws(*depth).exchange.size();
  } else if (const auto* tick = std::get_if<tws::TickByTick>(&message)) {
    if (auto print = trade_print_from_tick(*tick)) bytes += print->time.size();
  } else if (const auto* text = std::get_if<tws::TickString>(&message)) {
    auto rt_volume = parse_rt_volume(text->value);
    bytes += rt_volume ? rt_volume->print.time.size() : rt_volume.error().reason.size();
  } else if (const auto* details = std::get_if<tws::ContractDetails>(&message)) {
    bytes += contract_info_from_details(*details).long_name.size();
    bytes += ibkr::security_type_name(details->contract.sec_type).size();
  } else if (const auto* error = std::get_if<tws::TwsError>(&message)) {
    bytes += error->text().size();
  }
  return bytes;
}

// The rows a side is asked for: few, so that rows fall off the end of the window often.
constexpr std::size_t kBookRows = 5;

bool same_price(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// The book holds, at every position, the row TWS's list has there (its texts cleaned) when the
// screen lets it be shown, and nothing there when not (a row of size 0 is no level either), and nothing past the list.
void check_side(const SideMap& side, const std::vector<DepthRow>& list) {
  if (list.size() > kBookRows || side.size() > list.size()) std::abort();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const BookLevel* level = side.find(static_cast<std::int32_t>(i));
    if (list[i].size == 0 || !sane_price(list[i].price) || !sane_size(list[i].size)) {
      if (level) std::abort();
      continue;
    }
    // The screen cuts and cleans a row's exchange (market maker) as it passes it.
    if (!level || level->exchange != text::clean_peer_text(list[i].exchange) || level->size != list[i].size ||
        !same_price(level->price, list[i].price))
      std::abort();
  }
  side.for_each([&](std::int32_t position, const BookLevel&) {
    if (position < 0 || static_cast<std::size_t>(position) >= list.size()) std::abort();
  });
}

// Merged levels come best first (bids by falling price, asks by rising), those without a price
// last, each price once, and no more of them than asked for.
void check_order(const SideMap& side, bool bids) {
  for (std::size_t limit : {std::size_t{2}, kNoLevelLimit}) {
    const auto levels = aggregate_levels(side, limit, bids);
    if (levels.size() > std::min(limit, side.size())) std::abort();
    bool unpriced = false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (levels[i].exchanges.empty()) std::abort();
      if (std::isnan(levels[i].price)) {
        unpriced = true;
        continue;
      }
      if (unpriced) std::abort();
      if (i == 0) continue;
      const std::int64_t before = price_key(levels[i - 1].price);
      const std::int64_t now = price_key(levels[i].price);
      if (bids ? before <= now : before >= now) std::abort();
    }
  }
}

struct Book {
  TwsRowList lists{kBookRows};
  OrderBook book = new_order_book("XYZ");
  MarketScreen screen{"XYZ", nullptr};
  std::vector<DepthRow> out;

  void apply(const tws::DepthUpdate& update) {
    lists.apply(depth_row_from_tws(update), out);
    if (!out.empty()) {
      if (auto change = screen.positions(std::move(out)).change) apply_depth_change(book, std::move(*change));
    }
    out.clear();
    check();
  }
  // TWS starts the book over.
  void reset() {
    lists.clear();
    apply_depth_change(book, MarketScreen::reset());
    if (!book.bids.empty() || !book.asks.empty()) std::abort();
  }
  void check() const {
    check_side(book.bids, lists.side(BookSide::Bid));
    check_side(book.asks, lists.side(BookSide::Ask));
    check_order(book.bids, true);
    check_order(book.asks, false);
  }
};

constexpr int kDepthReset = 317;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  volatile std::size_t sink = 0;

  const Split whole = split(stream, 0);
  for (std::size_t step : {1u, 3u}) {
    const Split pieces = split(stream, step);
    if (pieces.frames != whole.frames || pieces.broken != whole.broken) std::abort();
  }

  // The handshake: frames before the version reply are passed over, and the frames after it are
  // decoded at the version it names, as the connection does. A stream without a usable reply is
  // decoded at every version this client speaks.
  int first = tws::kMinServerVersion;
  int last = tws::kMaxServerVersion;
  std::size_t from = 0;
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    tws::FieldReader reply(whole.frames[i]);
    if (reply.size() != 2) continue;
    const auto version = tws::parse_int(reply.view());
    if (!version) continue;
    sink = sink + reply.str().size();  // the connection time
    if (*version >= tws::kMinServerVersion && *version <= tws::kMaxServerVersion) {
      first = last = static_cast<int>(*version);
      from = i + 1;
    }
    break;
  }
  // The book takes what the newest of these versions decodes.
  Book book;
  for (std::size_t i = from; i < whole.frames.size(); ++i) {
    for (int version = first; version <= last; ++version) {
      auto decoded = tws::decode_message(whole.frames[i], version);
      if (!decoded) {
        if (decoded.error().reason.empty()) std::abort();  // every refusal says why
        continue;
      }
      if (!*decoded) continue;
      sink = sink + use(**decoded);
      if (version != last) continue;
      if (const auto* depth = std::get_if<tws::DepthUpdate>(&**decoded)) {
        book.apply(*depth);
      } else if (const auto* error = std::get_if<tws::TwsError>(&**decoded); error && error->code == kDepthReset) {
        book.reset();
      }
    }
  }
  return 0;
}
