/*
 * Declares the record types the generic JSON reader fills, each through a json_fields table of
 * key, value kind and member. Quote, trade and summary records make every member optional, so a
 * partial update reads with its gaps left empty. Ladder and time-and-sale records mark their core
 * values required and nest: a book holds its symbol record and its bid and ask level lists, and
 * each level lists per-exchange sizes. A time-and-sale symbol lists its prints. The nested readers
 * declared at the end read those inner parts on their own.
 */
#pragma once
// Market data as the DXtrade stream pushes it: quotes, last trades, daily summaries, ladder books
// and time-and-sale prints. Each message body is a JSON array of these records; one record that
// does not read fails the whole body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace corvex::dxtrade {

// The day figures of a summary come as numbers, as null, or as text ("NaN" for "no value yet").
using json::read_float_or_nan;

// A quote update; any member may be absent, and date is read with the Int kind.
struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> markPrice;
  std::optional<std::int64_t> date;

  static constexpr std::string_view json_name = "QuoteWire";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("symbol", &QuoteWire::symbol),
      json::field<json::Kind::StrictFloat>("bid", &QuoteWire::bid),
      json::field<json::Kind::StrictFloat>("ask", &QuoteWire::ask),
      json::field<json::Kind::StrictFloat>("markPrice", &QuoteWire::markPrice),
      json::field<json::Kind::Int>("date", &QuoteWire::date));
};

// A last-trade update; volume, quantity, time and lastDirection all use the Int kind, so a
// fractional value fails the record.
struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> lastDirection;

  static constexpr std::string_view json_name = "TradeWire";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("symbol", &TradeWire::symbol),
      json::field<json::Kind::StrictFloat>("last", &TradeWire::last),
      json::field<json::Kind::Int>("volume", &TradeWire::volume),
      json::field<json::Kind::Int>("quantity", &TradeWire::quantity),
      json::field<json::Kind::Int>("time", &TradeWire::time),
      json::field<json::Kind::Int>("lastDirection", &TradeWire::lastDirection));
};

// Day prices use FloatOrNan so their number, null and text forms all read; openInterest and
// quantity stay strict integers.
struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> dayHigh;
  std::optional<double> dayLow;
  std::optional<double> dayOpen;
  std::optional<double> dayClosePrice;
  std::optional<double> prevDayClose;
  std::optional<std::int64_t> openInterest;
  std::optional<std::int64_t> quantity;

  static constexpr std::string_view json_name = "SummaryWire";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("symbol", &SummaryWire::symbol),
      json::field<json::Kind::FloatOrNan>("dayHigh", &SummaryWire::dayHigh),
      json::field<json::Kind::FloatOrNan>("dayLow", &SummaryWire::dayLow),
      json::field<json::Kind::FloatOrNan>("dayOpen", &SummaryWire::dayOpen),
      json::field<json::Kind::FloatOrNan>("dayClosePrice", &SummaryWire::dayClosePrice),
      json::field<json::Kind::FloatOrNan>("prevDayClose", &SummaryWire::prevDayClose),
      json::field<json::Kind::Int>("openInterest", &SummaryWire::openInterest),
      json::field<json::Kind::Int>("quantity", &SummaryWire::quantity));
};

// One market maker's share of a level; exchangeCode is required, and size defaults to 0 when left
// out.
struct LadderExchangeWire {
  std::string exchangeCode;
  std::int64_t size = 0;

  static constexpr std::string_view json_name = "LadderExchangeWire";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::Text>("exchangeCode", &LadderExchangeWire::exchangeCode),
                      json::field<json::Kind::Int>("size", &LadderExchangeWire::size));
};

// One price level; price and size are required, and a level without marketMakerTOs reads with an
// empty list.
struct LadderLevelWire {
  double price = 0.0;
  std::int64_t size = 0;  // sizes on the ladder are whole numbers: 100.0 is refused
  std::vector<LadderExchangeWire> marketMakerTOs;

  static constexpr std::string_view json_name = "LadderLevelWire";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::StrictFloat>("price", &LadderLevelWire::price),
                      json::required_field<json::Kind::Int>("size", &LadderLevelWire::size),
                      json::field<json::Kind::RecordList>("marketMakerTOs", &LadderLevelWire::marketMakerTOs));
};

// Identifies the book; both keys are required.
struct LadderSymbolWire {
  std::string symbol;
  std::string modelFilter;  // only "ORDER" books become depth

  static constexpr std::string_view json_name = "LadderSymbolWire";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::Text>("symbol", &LadderSymbolWire::symbol),
                      json::required_field<json::Kind::Text>("modelFilter", &LadderSymbolWire::modelFilter));
};

// A whole book: the symbol record must be present, while a missing bids or asks array leaves that
// side empty.
struct LadderBookWire {
  LadderSymbolWire orderBookSymbol;
  std::vector<LadderLevelWire> bids;
  std::vector<LadderLevelWire> asks;

  static constexpr std::string_view json_name = "LadderBookWire";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::Record>("orderBookSymbol", &LadderBookWire::orderBookSymbol),
                      json::field<json::Kind::RecordList>("bids", &LadderBookWire::bids),
                      json::field<json::Kind::RecordList>("asks", &LadderBookWire::asks));
};

// One print; time, price and size are required, while exchangeCode and type may be absent.
struct TimeAndSaleEntryWire {
  std::int64_t time = 0;  // epoch milliseconds, passed on as sent
  std::optional<std::string> exchangeCode;
  double price = 0.0;
  double size = 0.0;  // a float here, unlike ladder sizes
  std::optional<std::string> type;

  static constexpr std::string_view json_name = "TimeAndSaleEntryWire";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::Int>("time", &TimeAndSaleEntryWire::time),
                      json::field<json::Kind::Text>("exchangeCode", &TimeAndSaleEntryWire::exchangeCode),
                      json::required_field<json::Kind::StrictFloat>("price", &TimeAndSaleEntryWire::price),
                      json::required_field<json::Kind::StrictFloat>("size", &TimeAndSaleEntryWire::size),
                      json::field<json::Kind::Text>("type", &TimeAndSaleEntryWire::type));
};

// A symbol's prints; a missing list reads as no prints.
struct TimeAndSaleSymbolWire {
  std::string symbol;
  std::vector<TimeAndSaleEntryWire> list;

  static constexpr std::string_view json_name = "TimeAndSaleSymbolWire";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::Text>("symbol", &TimeAndSaleSymbolWire::symbol),
                      json::field<json::Kind::RecordList>("list", &TimeAndSaleSymbolWire::list));
};

// The nested parts of a ladder or time-and-sale body on their own.
json::ReadResult<LadderSymbolWire> read_ladder_symbol(const nlohmann::json& v);
json::ReadResult<std::vector<LadderLevelWire>> read_ladder_levels(const nlohmann::json& v);
json::ReadResult<std::vector<LadderExchangeWire>> read_ladder_exchanges(const nlohmann::json& v);
json::ReadResult<std::vector<TimeAndSaleEntryWire>> read_time_and_sale_entries(const nlohmann::json& v);

}  // namespace corvex::dxtrade
