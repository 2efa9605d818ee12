#pragma once
// The windows' one view of the broker connection. Every "connection-status" carries, beside the
// connection itself, what the order log has to tell the trader (rows that cannot be written, rows
// lost), so that neither word ever hides the other; both are sent under one lock, so that a later
// word never overtakes an earlier one on its way to the pages.
#include <memory>

#include "app/events/payloads.h"
#include "app/order_log/order_log.h"
#include "app/shell/app_handle.h"
#include "app/state/shared_app_state.h"

namespace corvex {

// Tells every window of the connection; the order log's latest word goes with it.
void show_broker_connection(SharedAppState& state, const shell::AppHandle& app, BrokerConnectionPayload payload);

// Tells every window of a change of the order log's state, with the connection as last told.
void show_order_log_status(SharedAppState& state, const shell::AppHandle& app, const OrderLogStatus& status);

// The order-log writer's status callback for a connection of `state`. It never waits: the word is
// told to the windows from the blocking pool, a newer word replacing one not told yet.
std::function<void(const OrderLogStatus&)> order_log_status_to_windows(const std::shared_ptr<SharedAppState>& state,
                                                                        const shell::AppHandle& app);

}  // namespace corvex
