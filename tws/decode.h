#pragma once
// Incoming messages: one payload (field 0 is the message id) to one record, for the server version
// the handshake agreed. Every version gate inside the supported range is honoured, since a field
// read at the wrong place would shift every field after it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tws/messages.h"

namespace corvex::tws {

// Incoming message ids.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kOrderStatus = 3;
inline constexpr int kErrMsg = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecutionData = 11;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kTickSnapshotEnd = 57;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPositionData = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
inline constexpr int kTickByTick = 99;
}  // namespace in

// The record, nothing for a message this client does not read (skipped whole: every message has
// its own frame), or why it did not decode.
std::expected<std::optional<Incoming>, Undecodable> decode_message(std::string_view payload, int server_version);

}  // namespace corvex::tws
