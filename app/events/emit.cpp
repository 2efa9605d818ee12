/*
 * Turns model payloads into named events for the shell's windows: some go only to the main window,
 * some to every window, and the trading state also goes to the detached panel when it is open. The
 * three L2 status functions (connection status, start failure, depth toggle) record what they show
 * in `state.market_data_shown` under its mutex. `shown_l2_connection_status` returns that record
 * later, for whoever needs the status last shown.
 */
#include "app/events/emit.h"

#include <mutex>

#include "app/state/shared_app_state.h"

#include "core/json/record.h"
#include "core/model/records_json.h"

namespace corvex {

EmitResult emit_trading_state(const shell::AppHandle& app, const AppState& state) {
  std::string text = serialize_trading_state(state);
  // With no detached panel open, the serialized text is moved straight into the single emit to the
  // main window.
  if (!app.has_window(kDetachedPanel)) return app.emit_to(kMainWindow, "state-update", std::move(text));
  // The text is copied for the main window so that it can still be moved into the panel's emit.
  auto first = app.emit_to(kMainWindow, "state-update", text);
  auto second = app.emit_to(kDetachedPanel, "state-update", std::move(text));
  // Both windows are always sent to; the main window's failure is reported first, otherwise the
  // panel's result.
  return first ? second : first;
}

EmitResult emit_depth_update(const shell::AppHandle& app, const DepthUpdatePayload& payload) {
  return app.emit_to(kMainWindow, "depth-update", serialize_depth_update(payload));
}

EmitResult emit_trade_update(const shell::AppHandle& app, const TradeUpdatePayload& trade) {
  auto ev = serialize_trade_update(trade);
  return app.emit_to(kMainWindow, ev.name, std::move(ev.payload));
}

EmitResult emit_trades_batch(const shell::AppHandle& app, const std::vector<TradeUpdatePayload>& trades) {
  return app.emit_to(kMainWindow, "trades-batch", serialize_trades_batch(trades));
}

EmitResult emit_broker_connection(const shell::AppHandle& app, const BrokerConnectionPayload& payload) {
  return app.emit_all("connection-status", serialize_broker_connection(payload));
}

EmitResult emit_l2_connection_status(SharedAppState& state, const shell::AppHandle& app,
                                     const L2ConnectionStatusPayload& payload) {
  // The lock is held through the emit as well as the store.
  std::lock_guard lock(state.market_data_shown.mutex);
  state.market_data_shown.last = payload;
  return app.emit_all("l2-connection-status", serialize_l2_connection_status(payload));
}

// The event is built by hand with `connected` false and null protocol and level. The recorded
// status is a default payload with only the symbol set.
EmitResult emit_l2_start_failed(SharedAppState& state, const shell::AppHandle& app, const std::string& symbol) {
  nlohmann::json payload = nlohmann::json::object();
  payload["connected"] = false;
  payload["symbol"] = symbol;
  payload["protocol"] = nullptr;
  payload["level"] = nullptr;
  L2ConnectionStatusPayload down;
  down.symbol = symbol;
  std::lock_guard lock(state.market_data_shown.mutex);
  state.market_data_shown.last = std::move(down);
  return emit_json_event(app, "l2-connection-status", payload);
}

EmitResult emit_depth_toggle(SharedAppState& state, const shell::AppHandle& app, std::string_view level) {
  std::lock_guard lock(state.market_data_shown.mutex);
  // Only the level of the recorded status changes; the rest stays as last shown.
  state.market_data_shown.last.level = std::string(level);
  nlohmann::json payload = nlohmann::json::object();
  payload["level"] = level;
  return emit_json_event(app, "depth-toggle", payload);
}

L2ConnectionStatusPayload shown_l2_connection_status(SharedAppState& state) {
  std::lock_guard lock(state.market_data_shown.mutex);
  return state.market_data_shown.last;
}

EmitResult emit_short_locate_update(const shell::AppHandle& app, const ShortLocateRequest& request) {
  return app.emit_all("short-locate-update", serialize_short_locate_request(request));
}

EmitResult emit_short_locate_destinations(const shell::AppHandle& app, const std::vector<std::string>& destinations) {
  return app.emit_all("short-locate-destinations", serialize_short_locate_destinations(destinations));
}

EmitResult emit_json_event(const shell::AppHandle& app, std::string_view event, const nlohmann::json& value) {
  return app.emit_all(event, json::dump_value(value));
}

EmitResult emit_luld_connection_status(const shell::AppHandle& app, bool connected) {
  return app.emit_all("luld-connection-status", serialize_luld_connection_status({connected}));
}

// The payload is the JSON literal null.
EmitResult emit_null_event(const shell::AppHandle& app, std::string_view event) { return app.emit_all(event, "null"); }

}  // namespace corvex
