#pragma once
// The one place that looks at a DXtrade message's type: reads its body into the matching record
// and returns exactly one WsMessage. A body that does not read and a type nobody knows both come
// back as WsMessage::Unhandled, so one bad message never stops the stream.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/broker/broker_event.h"
#include "core/dxtrade/ws_message.h"
#include "core/json/record.h"

namespace corvex::dxtrade {

// One JSON message of the stream: an object with "type" (a string) and the optional "accountId"
// and "body" (any values; null when absent), or the same three as a positional array.
struct WsEnvelope {
  std::string type;
  nlohmann::json accountId;
  nlohmann::json body;

  static constexpr std::string_view json_name = "WsEnvelope";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::Text>("type", &WsEnvelope::type),
                      json::field<json::Kind::Any>("accountId", &WsEnvelope::accountId),
                      json::field<json::Kind::Any>("body", &WsEnvelope::body));
};

// Reads one envelope from message text: one JSON value with nothing but white space after it,
// nesting at most 128 deep, its own keys each at most once.
json::ReadResult<WsEnvelope> read_ws_envelope(std::string_view text);

WsMessage dispatch_ws_message(WsEnvelope envelope);

// The rejected orders that a MESSAGE body reports (trade-log entries whose order status is
// "REJECTED" and that carry a reason), in body order; each is also written to standard error.
std::vector<BrokerEvent::OrderRejection> read_order_rejections(const nlohmann::json& body);

}  // namespace corvex::dxtrade
