#pragma once
// Connecting the DXtrade back end from the configuration: the broker's base URL, the account to
// trade and whether live accounts are allowed; the login comes from the credential store.
#include <expected>

#include "core/broker/broker.h"
#include "core/config/core_config.h"

namespace corvex::dxtrade {

std::expected<ConnectedBroker, CoreError> connect(const Config& config);

}  // namespace corvex::dxtrade
