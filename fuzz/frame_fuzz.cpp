// Fuzzes the DXtrade stream decoding from raw frame text to broker events: the frame splitter
// (alone and across frames, where unfinished messages are carried over), the envelope reader,
// every body reader of the dispatcher and the event conversion.
//
// The input is cut into frames at every 0xFF byte (a byte that never occurs in UTF-8 text, so the
// fuzzer can choose frame boundaries without taking characters away from the text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/broker/broker_event.h"
#include "core/dxtrade/frame_parser.h"
#include "core/dxtrade/ws_message.h"
#include "core/json/record.h"
#include "core/model/records_json.h"

namespace {

using corvex::BrokerEvent;

// Writes out what the events carry, as the application would, so odd values reach the writers.
std::size_t consume(corvex::dxtrade::ParsedFrame frame) {
  std::size_t bytes = frame.tracking_id ? frame.tracking_id->size() : 0;
  for (auto& message : frame.messages) {
    for (auto& event : corvex::dxtrade::ws_message_to_events(std::move(message))) {
      if (auto* orders = std::get_if<BrokerEvent::Orders>(&event.value)) {
        for (const auto& o : orders->orders) bytes += corvex::serialize_order(o).size();
      } else if (auto* update = std::get_if<BrokerEvent::ShortLocateUpdate>(&event.value)) {
        bytes += corvex::serialize_short_locate_request(update->request).size();
      } else if (auto* accounts = std::get_if<BrokerEvent::Accounts>(&event.value)) {
        for (const auto& a : accounts->accounts) bytes += corvex::serialize_account(a).size();
      } else if (auto* positions = std::get_if<BrokerEvent::Positions>(&event.value)) {
        for (const auto& p : positions->positions) bytes += corvex::json::to_json_text(p).size();
      } else if (auto* instruments = std::get_if<BrokerEvent::Instruments>(&event.value)) {
        for (const auto& i : instruments->instruments) bytes += corvex::json::to_json_text(i).size();
      } else if (auto* price = std::get_if<BrokerEvent::PriceUpdate>(&event.value)) {
        bytes += corvex::json::to_json_text(price->quote).size();
      }
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  volatile std::size_t sink = 0;

  // The whole input as one frame on its own.
  sink = sink + consume(corvex::dxtrade::parse_ws_frame(input));

  // The same input as a run of frames on one connection.
  corvex::dxtrade::WsFrameParser parser;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = input.find('\xff', start);
    sink = sink + consume(parser.parse(input.substr(start, cut == std::string_view::npos ? cut : cut - start)));
    // What is held back is never more than what came in.
    if (parser.pending_size() > size) std::abort();
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return 0;
}
