#pragma once
// Outgoing requests as payloads (frame them with frame()), laid out for the negotiated server
// version. A request the server version cannot carry, or a value that cannot be sent, is refused
// here, before anything reaches the socket.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tws/messages.h"

namespace corvex::tws {

using Payload = std::expected<std::string, TwsError>;

Payload encode_start_api(int version, std::int32_t client_id);

Payload encode_place_order(int version, std::int32_t order_id, const Contract& contract, const Order& order);
// manual_cancel_time: empty for "now" (the only value this client sends).
Payload encode_cancel_order(int version, std::int32_t order_id, std::string_view manual_cancel_time);
Payload encode_req_all_open_orders();

Payload encode_req_positions();
Payload encode_cancel_positions();
// TWS's clock: the cheapest request that TWS always answers, used to prove the connection alive.
Payload encode_req_current_time();
Payload encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags);
Payload encode_cancel_account_summary(std::int32_t req_id);
Payload encode_req_pnl(int version, std::int32_t req_id, std::string_view account, std::string_view model_code);
Payload encode_cancel_pnl(std::int32_t req_id);

Payload encode_req_matching_symbols(int version, std::int32_t req_id, std::string_view pattern);
Payload encode_req_contract_data(int version, std::int32_t req_id, const Contract& contract);

Payload encode_req_mkt_data(int version, std::int32_t req_id, const Contract& contract, std::string_view generic_ticks,
                            bool snapshot);
Payload encode_cancel_mkt_data(std::int32_t req_id);
Payload encode_req_mkt_depth(int version, std::int32_t req_id, const Contract& contract, std::int32_t rows,
                             bool smart_depth);
Payload encode_cancel_mkt_depth(int version, std::int32_t req_id, bool smart_depth);
// tick_type: "Last", "AllLast", "BidAsk" or "MidPoint".
Payload encode_req_tick_by_tick(int version, std::int32_t req_id, const Contract& contract, std::string_view tick_type,
                                std::int32_t number_of_ticks, bool ignore_size);
Payload encode_cancel_tick_by_tick(std::int32_t req_id);

}  // namespace corvex::tws
