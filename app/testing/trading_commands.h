#pragma once
// Every command that trades or asks the broker, with arguments it would act on: what a lost
// connection must answer "Not connected" to, whichever back end it had.
#include <vector>

#include <nlohmann/json.hpp>

namespace corvex::testing_support {

struct TradingCommand {
  const char* command;
  nlohmann::json args;
};

inline std::vector<TradingCommand> broker_commands(const char* position_code, const char* account) {
  return {
      {"place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 100}, {"price", 10.5},
                       {"tif", "DAY"}}},
      {"cancel_order", {{"orderChainId", "chain-1"}}},
      {"close_position", {{"positionCode", position_code}, {"symbol", "AAPL"}}},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}}},
      {"request_short_locate", {{"symbol", "XYZ"}, {"quantity", 100}, {"destination", "ETB"}}},
      {"accept_short_locate", {{"locateId", "L1"}}},
      {"decline_short_locate", {{"locateId", "L1"}}},
      {"switch_account", {{"accountId", account}}},
      {"subscribe_quotes", {{"symbols", {"AAPL"}}}},
      {"search_symbol", {{"query", "ZZZ"}}},
  };
}

}  // namespace corvex::testing_support
