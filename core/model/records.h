/*
 * Declares plain records whose members are mostly optional, so an absent value stays distinct from
 * zero or an empty string. Each record pairs a json_name with a json_fields tuple that binds a
 * JSON key and a value kind to a member pointer. Nested records link through those tuples: Order
 * holds OrderLeg entries under legs, Position holds a PositionKey and ShortLocateRequest holds a
 * ShortLocateQuote. Every struct defaults operator==, so equality compares each member, including
 * members the written form leaves out. Also declares the order status constants, the
 * order_is_final test and the short-locate status enum with its two text spellings.
 */
#pragma once
// The broker-neutral trading records. Both broker back ends produce them, the trading state keeps
// them, the user interface receives them as JSON and the order log stores orders as JSON text.
// Every record lists its JSON fields once (`json_fields`, declared order); see core/json/record.h.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace corvex {

using TextMap = std::map<std::string, std::string>;

// One leg of a multi-leg order; Order keeps these under legs, listed there as a RecordList of this
// type.
struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;

  static constexpr std::string_view json_name = "OrderLeg";
  // Every numeric leg field uses LenientFloat, the same kind as Order's amounts, while Position,
  // Instrument, AccountMetrics and the quote records use StrictFloat.
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("instrument", &OrderLeg::instrument),
      json::field<json::Kind::Text>("positionEffect", &OrderLeg::positionEffect),
      json::field<json::Kind::LenientFloat>("price", &OrderLeg::price),
      json::field<json::Kind::LenientFloat>("legRatio", &OrderLeg::legRatio),
      json::field<json::Kind::LenientFloat>("quantity", &OrderLeg::quantity),
      json::field<json::Kind::LenientFloat>("filledQuantity", &OrderLeg::filledQuantity),
      json::field<json::Kind::LenientFloat>("remainingQuantity", &OrderLeg::remainingQuantity),
      json::field<json::Kind::LenientFloat>("averagePrice", &OrderLeg::averagePrice));
  // Two legs are equal only when all eight members match, with absent matching only absent.
  bool operator==(const OrderLeg&) const = default;
};

// Every member is optional, so a field the source did not carry stays empty rather than reading as
// zero or an empty string.
struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  // version and legCount are whole numbers (Kind::Int), unlike the quantities and prices below,
  // which are doubles.
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  // order_is_final checks this first: true ends the test, while false or empty leaves the decision
  // to status.
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  // Absent and an empty list are distinct states here: std::nullopt is not the same as a vector
  // holding no legs.
  std::optional<std::vector<OrderLeg>> legs;
  // issueTime and transactionTime are text, while createdTime, modifiedTime and lastFillTime are
  // integers. They are separate members, and nothing here converts one form into the other.
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> rejectReason;
  std::optional<std::string> timeInForce;
  // Read from the broker but never written: the stored and displayed form has the 24 keys above.
  std::optional<nlohmann::json> instruments;
  // Like instruments, this member and the two after it are read in but left out of the written
  // form.
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;

  static constexpr std::string_view json_name = "Order";
  // Twenty-eight entries: the 24 written keys, then four with a trailing false. Those four are
  // exactly the members the comment on instruments sets apart.
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("account", &Order::account),
      json::field<json::Kind::IdText>("orderId", &Order::orderId),
      json::field<json::Kind::Text>("orderCode", &Order::orderCode),
      json::field<json::Kind::Int>("version", &Order::version),
      json::field<json::Kind::Text>("clientOrderId", &Order::clientOrderId),
      json::field<json::Kind::Text>("actionCode", &Order::actionCode),
      json::field<json::Kind::Int>("legCount", &Order::legCount),
      json::field<json::Kind::Text>("type", &Order::type),
      json::field<json::Kind::Text>("instrument", &Order::instrument),
      json::field<json::Kind::Text>("status", &Order::status),
      json::field<json::Kind::Bool>("finalStatus", &Order::finalStatus),
      json::field<json::Kind::Text>("side", &Order::side),
      json::field<json::Kind::Text>("tif", &Order::tif),
      json::field<json::Kind::RecordList>("legs", &Order::legs),
      json::field<json::Kind::Text>("issueTime", &Order::issueTime),
      json::field<json::Kind::Text>("transactionTime", &Order::transactionTime),
      json::field<json::Kind::IdText>("orderChainId", &Order::orderChainId),
      json::field<json::Kind::LenientFloat>("quantity", &Order::quantity),
      json::field<json::Kind::LenientFloat>("limitPrice", &Order::limitPrice),
      json::field<json::Kind::LenientFloat>("averagePrice", &Order::averagePrice),
      json::field<json::Kind::LenientFloat>("filledQuantity", &Order::filledQuantity),
      json::field<json::Kind::LenientFloat>("remainingQuantity", &Order::remainingQuantity),
      json::field<json::Kind::Text>("rejectReason", &Order::rejectReason),
      json::field<json::Kind::Text>("timeInForce", &Order::timeInForce),
      json::field<json::Kind::Any>("instruments", &Order::instruments, false),
      json::field<json::Kind::Int>("createdTime", &Order::createdTime, false),
      json::field<json::Kind::Int>("modifiedTime", &Order::modifiedTime, false),
      json::field<json::Kind::Int>("lastFillTime", &Order::lastFillTime, false));
  // Compares all 28 members, so two orders whose written JSON is identical still differ if their
  // instruments or integer times differ.
  bool operator==(const Order&) const = default;
};

// Identifies a position by instrument and position code; Position nests it as a Record under
// positionKey.
struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;

  static constexpr std::string_view json_name = "PositionKey";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::IdText>("instrumentId", &PositionKey::instrumentId),
                      json::field<json::Kind::Text>("positionCode", &PositionKey::positionCode));
  bool operator==(const PositionKey&) const = default;
};

// Unlike Order, its money amounts and quantity use StrictFloat, and both of its times are
// integers.
struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  // The whole key is optional, and so is each of its two members, so a position may carry a key
  // that names neither.
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  // takeProfit and stopLoss hold arbitrary JSON values (Kind::Any), so this record imposes no
  // inner layout on them.
  std::optional<nlohmann::json> takeProfit;
  std::optional<nlohmann::json> stopLoss;
  // symbol sits beside positionKey.instrumentId, and nothing here keeps the two in step.
  std::optional<std::string> symbol;

  static constexpr std::string_view json_name = "Position";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("uid", &Position::uid),
      json::field<json::Kind::Text>("accountId", &Position::accountId),
      json::field<json::Kind::Record>("positionKey", &Position::positionKey),
      json::field<json::Kind::StrictFloat>("quantity", &Position::quantity),
      json::field<json::Kind::StrictFloat>("cost", &Position::cost),
      json::field<json::Kind::StrictFloat>("costBasis", &Position::costBasis),
      json::field<json::Kind::StrictFloat>("openCost", &Position::openCost),
      json::field<json::Kind::StrictFloat>("marginRate", &Position::marginRate),
      json::field<json::Kind::Int>("time", &Position::time),
      json::field<json::Kind::Int>("modifiedTime", &Position::modifiedTime),
      json::field<json::Kind::Text>("userLogin", &Position::userLogin),
      json::field<json::Kind::Any>("takeProfit", &Position::takeProfit),
      json::field<json::Kind::Any>("stopLoss", &Position::stopLoss),
      json::field<json::Kind::Text>("symbol", &Position::symbol));
  bool operator==(const Position&) const = default;
};

// Trading details of one instrument. Precisions are 32-bit integers (Kind::Int32), while
// increments, lot size and multiplier are doubles.
struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  // TextMap is a std::map, so extra fields are held sorted by key, with one value per key.
  std::optional<TextMap> additionalFields;

  static constexpr std::string_view json_name = "Instrument";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::IdText>("id", &Instrument::id),
      json::field<json::Kind::Text>("symbol", &Instrument::symbol),
      json::field<json::Kind::Text>("description", &Instrument::description),
      json::field<json::Kind::Text>("type", &Instrument::type),
      json::field<json::Kind::Text>("subtype", &Instrument::subtype),
      json::field<json::Kind::Text>("currency", &Instrument::currency),
      json::field<json::Kind::Int32>("currencyPrecision", &Instrument::currencyPrecision),
      json::field<json::Kind::Int32>("precision", &Instrument::precision),
      json::field<json::Kind::StrictFloat>("pipsSize", &Instrument::pipsSize),
      json::field<json::Kind::StrictFloat>("quantityIncrement", &Instrument::quantityIncrement),
      json::field<json::Kind::Int32>("quantityPrecision", &Instrument::quantityPrecision),
      json::field<json::Kind::StrictFloat>("priceIncrement", &Instrument::priceIncrement),
      json::field<json::Kind::StrictFloat>("lotSize", &Instrument::lotSize),
      json::field<json::Kind::StrictFloat>("multiplier", &Instrument::multiplier),
      json::field<json::Kind::Bool>("open", &Instrument::open),
      json::field<json::Kind::Text>("tradingHours", &Instrument::tradingHours),
      json::field<json::Kind::TextMap>("additionalFields", &Instrument::additionalFields));
  bool operator==(const Instrument&) const = default;
};

// Unlike the other records, its id is a plain string rather than an optional: it always holds a
// value, which is empty when none was set.
struct Account {
  std::string id;
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  // Written only; the back ends build accounts field by field.
  static constexpr std::string_view json_name = "Account";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("id", &Account::id),
      json::field<json::Kind::Text>("accountCode", &Account::accountCode),
      json::field<json::Kind::Bool>("paperMoney", &Account::paperMoney),
      json::field<json::Kind::Text>("cashType", &Account::cashType),
      json::field<json::Kind::Any>("tradeAssetTypes", &Account::tradeAssetTypes),
      json::field<json::Kind::Text>("currency", &Account::currency));
  bool operator==(const Account&) const = default;
};

// Account-level money figures, each optional and listed as StrictFloat, so a figure the source
// omits stays empty rather than reading as zero.
struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;

  static constexpr std::string_view json_name = "AccountMetrics";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::StrictFloat>("availableFunds", &AccountMetrics::availableFunds),
      json::field<json::Kind::StrictFloat>("openPl", &AccountMetrics::openPl),
      json::field<json::Kind::StrictFloat>("equity", &AccountMetrics::equity),
      json::field<json::Kind::StrictFloat>("initialMargin", &AccountMetrics::initialMargin),
      json::field<json::Kind::StrictFloat>("maintenanceMargin", &AccountMetrics::maintenanceMargin),
      json::field<json::Kind::StrictFloat>("netLiquidation", &AccountMetrics::netLiquidation),
      json::field<json::Kind::StrictFloat>("cashWithoutLoan", &AccountMetrics::cashWithoutLoan),
      json::field<json::Kind::StrictFloat>("stockBuyingPower", &AccountMetrics::stockBuyingPower),
      json::field<json::Kind::StrictFloat>("settledFunds", &AccountMetrics::settledFunds),
      json::field<json::Kind::StrictFloat>("dayClosedPl", &AccountMetrics::dayClosedPl),
      json::field<json::Kind::StrictFloat>("dayNetPl", &AccountMetrics::dayNetPl),
      json::field<json::Kind::StrictFloat>("dayOpenPl", &AccountMetrics::dayOpenPl));
  bool operator==(const AccountMetrics&) const = default;
};

// The last known price figures of one symbol; an absent figure is one no update has carried yet.
struct PriceQuote {
  // The only required member: a quote always has a symbol, even if empty, while every price figure
  // may be absent.
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> timestamp;
  // Both timestamp and volume are whole numbers, while the three price figures are doubles.
  std::optional<std::int64_t> volume;

  static constexpr std::string_view json_name = "PriceQuote";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("symbol", &PriceQuote::symbol),
      json::field<json::Kind::StrictFloat>("bid", &PriceQuote::bid),
      json::field<json::Kind::StrictFloat>("ask", &PriceQuote::ask),
      json::field<json::Kind::StrictFloat>("last", &PriceQuote::last),
      json::field<json::Kind::Int>("timestamp", &PriceQuote::timestamp),
      json::field<json::Kind::Int>("volume", &PriceQuote::volume));
  bool operator==(const PriceQuote&) const = default;
};

// The status of an orders row whose fate is not known: a request the broker did not answer, or an
// order the broker stopped listing without a final status.
inline constexpr std::string_view kOutcomeUnknown = "OUTCOME UNKNOWN";
// The reason such a row gives when the broker's complete list of the account's orders no longer
// names an order that had not finished: it may have been filled, cancelled or never existed.
inline constexpr std::string_view kNoLongerListed = "The broker no longer lists this order and sent no final status";

// True when the order can change no more: the broker says so, or its status is a finished one.
bool order_is_final(const Order& o);

// Six states of a short-locate request. json_word and log_name each map all six and fall back to
// the Pending spelling for any other value.
enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "PENDING" … "FAILED": the form the user interface receives.
std::string_view json_word(ShortLocateStatus s);
// "Pending" … "Failed": the form diagnostic lines print.
std::string_view log_name(ShortLocateStatus s);

// A priced offer for a locate. Every member has a default, so a fresh quote reads zero shares at
// zero cost with empty expiry text.
struct ShortLocateQuote {
  std::int64_t availableQuantity = 0;
  double ratePerShare = 0.0;
  double totalCost = 0.0;
  // Kept as text, as is createdAt in the request, unlike the integer times in Position.
  std::string expiresAt;

  static constexpr std::string_view json_name = "ShortLocateQuote";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Int>("availableQuantity", &ShortLocateQuote::availableQuantity),
      json::field<json::Kind::StrictFloat>("ratePerShare", &ShortLocateQuote::ratePerShare),
      json::field<json::Kind::StrictFloat>("totalCost", &ShortLocateQuote::totalCost),
      json::field<json::Kind::Text>("expiresAt", &ShortLocateQuote::expiresAt));
  bool operator==(const ShortLocateQuote&) const = default;
};

// A short-locate request and its current state. By default a new one is Pending and holds no
// quote.
struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::string destination;
  // An enum, yet listed below with Kind::Text. json_word gives its uppercase word and log_name its
  // diagnostic form.
  ShortLocateStatus status = ShortLocateStatus::Pending;
  // Optional, and nested under quote as a ShortLocateQuote record.
  std::optional<ShortLocateQuote> quote;
  std::string createdAt;

  static constexpr std::string_view json_name = "ShortLocateRequest";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("id", &ShortLocateRequest::id),
      json::field<json::Kind::Text>("symbol", &ShortLocateRequest::symbol),
      json::field<json::Kind::Int>("requestedQuantity", &ShortLocateRequest::requestedQuantity),
      json::field<json::Kind::Text>("destination", &ShortLocateRequest::destination),
      json::field<json::Kind::Text>("status", &ShortLocateRequest::status),
      json::field<json::Kind::Record>("quote", &ShortLocateRequest::quote),
      json::field<json::Kind::Text>("createdAt", &ShortLocateRequest::createdAt));
  // Compares the nested quote as well, so the same request with a different quote is unequal.
  bool operator==(const ShortLocateRequest&) const = default;
};

// One result of a broker symbol search. No JSON form of its own: callers build theirs.
struct SymbolMatch {
  // Every member is optional and there is no json_fields, so any JSON shape for a match is left to
  // the caller.
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  // The only snake_case member among these records; callers that build JSON choose its key
  // themselves.
  std::optional<double> tick_size;
  // Two matches are equal only when all six members match, with absent matching only absent.
  bool operator==(const SymbolMatch&) const = default;
};

}  // namespace corvex
