/*
 * Declares record types that the JSON reader fills through each type's json_fields table, which
 * binds a key, a value kind and a member. The order record uses plain members with defaults, so a
 * key the stream leaves out reads as zero or empty text. Only orderId is declared with
 * required_field. The update body makes every member optional, which lets the conversion tell an
 * absent field from a zero one and choose between paired fallbacks. The destinations body and
 * read_text_list both carry plain lists of codes.
 */
#pragma once
// Short-locate messages as the DXtrade stream pushes them. Two vocabularies describe the same
// thing: a locate *order* (order id, offer, provider, state word) and a locate *request* (request
// id, quote, status word). Decoding never looks at the words; the conversion does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace corvex::dxtrade {

// One locate order as pushed. Its zero defaults matter downstream: offerQuantity 0 means no quote,
// createdTime 0 gives the current time, and expiresIn 0 gives an empty expiry.
struct ShortLocateOrderWire {
  std::int64_t orderId = 0;
  std::string accountId;
  std::string accountCode;
  std::int64_t createdTime = 0;
  // Matched against the order-state table exactly, case included; an unknown word is Pending.
  std::string state;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  // Becomes the quote's availableQuantity; 0 means the order carries no quote.
  std::int64_t offerQuantity = 0;
  std::int64_t filledQuantity = 0;
  // offerPrice and totalPrice become the quote's ratePerShare and totalCost.
  double offerPrice = 0.0;
  double fillPrice = 0.0;
  double totalPrice = 0.0;
  // Becomes the request's destination.
  std::string provider;
  std::int64_t expiresIn = 0;  // a point in time (epoch ms), despite the name
  // Optional, unlike the other text members, so an absent reason stays distinct from an empty one.
  std::optional<std::string> rejectReason;

  static constexpr std::string_view json_name = "ShortLocateOrderWire";
  // Only orderId uses required_field; quantities and times use the Int kind and prices use
  // StrictFloat.
  static constexpr auto json_fields = std::make_tuple(
      json::required_field<json::Kind::Int>("orderId", &ShortLocateOrderWire::orderId),
      json::field<json::Kind::Text>("accountId", &ShortLocateOrderWire::accountId),
      json::field<json::Kind::Text>("accountCode", &ShortLocateOrderWire::accountCode),
      json::field<json::Kind::Int>("createdTime", &ShortLocateOrderWire::createdTime),
      json::field<json::Kind::Text>("state", &ShortLocateOrderWire::state),
      json::field<json::Kind::Text>("symbol", &ShortLocateOrderWire::symbol),
      json::field<json::Kind::Int>("requestedQuantity", &ShortLocateOrderWire::requestedQuantity),
      json::field<json::Kind::Int>("offerQuantity", &ShortLocateOrderWire::offerQuantity),
      json::field<json::Kind::Int>("filledQuantity", &ShortLocateOrderWire::filledQuantity),
      json::field<json::Kind::StrictFloat>("offerPrice", &ShortLocateOrderWire::offerPrice),
      json::field<json::Kind::StrictFloat>("fillPrice", &ShortLocateOrderWire::fillPrice),
      json::field<json::Kind::StrictFloat>("totalPrice", &ShortLocateOrderWire::totalPrice),
      json::field<json::Kind::Text>("provider", &ShortLocateOrderWire::provider),
      json::field<json::Kind::Int>("expiresIn", &ShortLocateOrderWire::expiresIn),
      json::field<json::Kind::Text>("rejectReason", &ShortLocateOrderWire::rejectReason));
};

// One locate update. Each member is optional because the conversion picks within pairs
// (id/requestId, requestedQuantity/quantity, ratePerShare/rate, expiresAt/expirationTime) and
// treats an explicit createdTime 0 as the epoch.
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> requestId;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requestedQuantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> availableQuantity;
  std::optional<double> rate;
  std::optional<double> ratePerShare;
  std::optional<double> totalCost;
  std::optional<std::string> expiresAt;
  std::optional<std::int64_t> expirationTime;
  std::optional<std::int64_t> createdTime;
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "ShortLocateUpdateBody";
  // No field is required, so any JSON object reads; the conversion later refuses a body that has
  // neither id nor requestId.
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("id", &ShortLocateUpdateBody::id),
      json::field<json::Kind::Text>("requestId", &ShortLocateUpdateBody::requestId),
      json::field<json::Kind::Text>("symbol", &ShortLocateUpdateBody::symbol),
      json::field<json::Kind::Int>("requestedQuantity", &ShortLocateUpdateBody::requestedQuantity),
      json::field<json::Kind::Int>("quantity", &ShortLocateUpdateBody::quantity),
      json::field<json::Kind::Text>("destination", &ShortLocateUpdateBody::destination),
      json::field<json::Kind::Text>("status", &ShortLocateUpdateBody::status),
      json::field<json::Kind::Int>("availableQuantity", &ShortLocateUpdateBody::availableQuantity),
      json::field<json::Kind::StrictFloat>("rate", &ShortLocateUpdateBody::rate),
      json::field<json::Kind::StrictFloat>("ratePerShare", &ShortLocateUpdateBody::ratePerShare),
      json::field<json::Kind::StrictFloat>("totalCost", &ShortLocateUpdateBody::totalCost),
      json::field<json::Kind::Text>("expiresAt", &ShortLocateUpdateBody::expiresAt),
      json::field<json::Kind::Int>("expirationTime", &ShortLocateUpdateBody::expirationTime),
      json::field<json::Kind::Int>("createdTime", &ShortLocateUpdateBody::createdTime),
      json::field<json::Kind::Text>("message", &ShortLocateUpdateBody::message));
};

// Holds the destinationCodes array as plain strings.
struct ShortLocateDestinationsBody {
  std::vector<std::string> destinationCodes;

  static constexpr std::string_view json_name = "ShortLocateDestinationsBody";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::TextList>("destinationCodes", &ShortLocateDestinationsBody::destinationCodes));
};

// A JSON array of strings (destination codes, an account's asset types).
json::ReadResult<std::vector<std::string>> read_text_list(const nlohmann::json& v);

}  // namespace corvex::dxtrade
