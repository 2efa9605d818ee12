#pragma once
// The events the native side pushes to the pages. Each payload is written once, whatever the number
// of windows it goes to. Callers drop the result: a failed emit is neither logged nor retried.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events/payloads.h"
#include "app/shell/app_handle.h"
#include "core/model/records.h"
#include "core/state/app_state.h"

namespace corvex {

struct SharedAppState;

using EmitResult = std::expected<void, std::string>;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDetachedPanel = "detached-panel";
inline constexpr std::string_view kLocatorPanel = "locator-panel";

// "state-update" to the main window and the "Positions & Orders" window, which shows the same
// positions and orders and would otherwise never learn of a change after it opened.
EmitResult emit_trading_state(const shell::AppHandle& app, const AppState& state);
EmitResult emit_depth_update(const shell::AppHandle& app, const DepthUpdatePayload& payload);
EmitResult emit_trade_update(const shell::AppHandle& app, const TradeUpdatePayload& trade);
EmitResult emit_trades_batch(const shell::AppHandle& app, const std::vector<TradeUpdatePayload>& trades);
EmitResult emit_broker_connection(const shell::AppHandle& app, const BrokerConnectionPayload& payload);
// The market-data session's status, kept in `state` as the last one shown (see
// SharedAppState::market_data_shown) as it goes out; "depth-toggle" keeps its level there too.
EmitResult emit_l2_connection_status(SharedAppState& state, const shell::AppHandle& app,
                                     const L2ConnectionStatusPayload& payload);
// The status of a session that could not start: not connected, the symbol, and a protocol and a
// level both written as null. Kept as the last one shown, like every status.
EmitResult emit_l2_start_failed(SharedAppState& state, const shell::AppHandle& app, const std::string& symbol);
EmitResult emit_depth_toggle(SharedAppState& state, const shell::AppHandle& app, std::string_view level);
// The status last shown, with the level depth was last switched to.
L2ConnectionStatusPayload shown_l2_connection_status(SharedAppState& state);
EmitResult emit_short_locate_update(const shell::AppHandle& app, const ShortLocateRequest& request);
EmitResult emit_short_locate_destinations(const shell::AppHandle& app, const std::vector<std::string>& destinations);
// An object built key by key; its keys come out in byte order.
EmitResult emit_json_event(const shell::AppHandle& app, std::string_view event, const nlohmann::json& value);
EmitResult emit_luld_connection_status(const shell::AppHandle& app, bool connected);
// Events whose payload is null ("hotkeys-updated", the panel-closed events).
EmitResult emit_null_event(const shell::AppHandle& app, std::string_view event);

}  // namespace corvex
