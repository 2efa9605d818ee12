// Fuzzes what TWS sends, from the raw byte stream to the records the trading and market-data sides
// make of it: the frame splitter, the handshake's version reply, the message decoder at every server
// version this client speaks, and the conversions of what was decoded into orders, positions, book
// rows, trade prints and company descriptions.
//
// The input is the byte stream after the handshake bytes were sent: 4-byte big-endian lengths and
// their payloads, usually starting with the version reply. It is split once as it stands and twice
// arriving in pieces of varying size, and every split must yield the same frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ibkr/mappings.h"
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
  for (std::size_t i = from; i < whole.frames.size(); ++i) {
    for (int version = first; version <= last; ++version) {
      auto decoded = tws::decode_message(whole.frames[i], version);
      if (!decoded) {
        if (decoded.error().reason.empty()) std::abort();  // every refusal says why
        continue;
      }
      if (*decoded) sink = sink + use(**decoded);
    }
  }
  return 0;
}
