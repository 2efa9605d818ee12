// The settings commands: order defaults, market-data settings, broker settings, hotkeys, theme and
// the interface's start-up settings. Each change is made under the `config` lock and the whole
// record is written while the lock is still held, so saves never interleave.
#include "app/commands/bodies.h"

#include "app/commands/settings_payloads.h"
#include "app/config/config_file.h"
#include "app/events/emit.h"
#include "app/l2/session.h"
#include "core/credentials/broker_credentials.h"

namespace corvex::commands {

using boost::asio::awaitable;

void tell_config_kept(const shell::AppHandle& app, const std::optional<std::string>& kept) {
  // A save that keeps nothing aside says nothing: the version kept by an earlier one is still
  // where its word says, and one press of Save may make several saves. The word stands until a
  // later save keeps another version aside or the trader dismisses it.
  if (kept) (void)emit_json_event(app, "config-notice", *kept);
}

std::expected<void, std::string> save_config_telling(const shell::AppHandle& app, const Corvex2Config& config) {
  auto saved = save_config_file(config);
  if (!saved) return std::unexpected(saved.error());
  tell_config_kept(app, saved->kept);
  return {};
}

awaitable<CommandOutcome> get_order_settings(CommandContext ctx, CommandArgs) {
  OrderConfig orders;
  {
    auto cfg = co_await ctx.state->config.lock();
    orders = cfg->orders;
  }
  OrderSettingsPayload payload{orders.default_order_type, orders.default_quantity,  orders.default_tif,
                               orders.default_price_offset, orders.close_order_type, orders.close_price_offset};
  co_return json::to_json_text(payload);
}

awaitable<CommandOutcome> save_order_settings(CommandContext ctx, CommandArgs args) {
  auto settings = args.record<OrderSettingsPayload>("settings");
  if (!settings) co_return failure(settings.error());
  auto cfg = co_await ctx.state->config.lock();
  cfg->orders = OrderConfig{settings->default_order_type, settings->default_quantity, settings->default_tif,
                            settings->default_price_offset, settings->close_order_type,
                            settings->close_price_offset};
  auto saved = save_config_telling(ctx.app, *cfg);
  if (!saved) co_return failure(saved.error());
  co_return null_result();
}

awaitable<CommandOutcome> get_l2_settings(CommandContext ctx, CommandArgs) {
  // The key is read before the lock is taken: a slow or locked keyring must not hold up every
  // other user of the configuration. A key that cannot be read is a failure, not "": the dialog
  // saves back what it shows, and an empty key deletes the stored one.
  auto key = co_await run_blocking([] { return read_l2_api_key_to_edit(); });
  if (!key) co_return failure(key.error());
  if (!*key) co_return failure("Failed to read API key: " + key->error().display());
  L2SettingsPayload payload;
  payload.api_key = std::move(**key);
  {
    auto cfg = co_await ctx.state->config.lock();
    const auto& l2 = cfg->l2;
    payload.remote = l2.remote;
    payload.protocol = l2.protocol;
    payload.quic_url = l2.quic_url;
    payload.tunnel_quic_url = l2.tunnel_quic_url;
    payload.tunnel_ibkr_host = l2.tunnel_ibkr_host;
    payload.broker_tunnel = l2.broker_tunnel;
    payload.luld_enabled = l2.luld_enabled;
    payload.depth = l2.depth;
    payload.market_data_source = l2.market_data_source;
  }
  co_return json::to_json_text(payload);
}

awaitable<CommandOutcome> save_l2_settings(CommandContext ctx, CommandArgs args) {
  auto remote = args.text("remote");
  if (!remote) co_return failure(remote.error());
  auto api_key = args.text("apiKey");
  if (!api_key) co_return failure(api_key.error());
  auto protocol = args.text("protocol");
  if (!protocol) co_return failure(protocol.error());
  auto quic_url = args.text("quicUrl");
  if (!quic_url) co_return failure(quic_url.error());
  auto tunnel_quic_url = args.text("tunnelQuicUrl");
  if (!tunnel_quic_url) co_return failure(tunnel_quic_url.error());
  auto tunnel_ibkr_host = args.text("tunnelIbkrHost");
  if (!tunnel_ibkr_host) co_return failure(tunnel_ibkr_host.error());
  auto broker_tunnel = args.boolean("brokerTunnel");
  if (!broker_tunnel) co_return failure(broker_tunnel.error());
  auto luld_enabled = args.boolean("luldEnabled");
  if (!luld_enabled) co_return failure(luld_enabled.error());
  auto source = args.text("marketDataSource");
  if (!source) co_return failure(source.error());

  // The key first, before any lock. Deleting an entry that is not there is no failure; any other
  // failure is reported once the rest is done, instead of being passed off as success.
  std::string key = *api_key;
  // Named rather than built inside the co_await: g++ 12 destroys a capturing temporary there twice.
  auto store_key = [key]() -> std::expected<void, std::string> {
    if (!key.empty()) {
      auto r = write_l2_api_key(key);
      if (!r) return std::unexpected(r.error().display());
      return {};
    }
    auto r = delete_l2_api_key();
    if (!r && r.error().kind() != CredentialError::Kind::NotFound) return std::unexpected(r.error().display());
    return {};
  };
  auto key_saved = co_await run_blocking(std::move(store_key));
  std::optional<std::string> key_failure;
  if (!key_saved)
    key_failure = key_saved.error();
  else if (!*key_saved)
    key_failure = key_saved->error();

  {
    auto cfg = co_await ctx.state->config.lock();
    auto& l2 = cfg->l2;
    l2.remote = *remote;
    l2.protocol = *protocol;
    l2.quic_url = *quic_url;
    l2.tunnel_quic_url = *tunnel_quic_url;
    l2.tunnel_ibkr_host = *tunnel_ibkr_host;
    l2.broker_tunnel = *broker_tunnel;
    l2.luld_enabled = *luld_enabled;
    l2.market_data_source = *source;
    auto saved = save_config_telling(ctx.app, *cfg);
    if (!saved) co_return failure(saved.error());
  }

  // A running session is started again at once, so that the new settings take effect.
  auto restarted = co_await restart_l2_session(ctx);
  if (!restarted) co_return failure(restarted.error());
  if (key_failure) co_return failure("Failed to save API key: " + *key_failure);
  co_return null_result();
}

awaitable<CommandOutcome> get_config(CommandContext ctx, CommandArgs) {
  // As with the API key: a login that cannot be read fails the load, so that a save of the dialog
  // never writes an empty password over the stored one.
  auto login = co_await run_blocking([] { return read_broker_login_to_edit(); });
  if (!login) co_return failure(login.error());
  if (!*login) co_return failure("Failed to load credentials: " + login->error().display());
  BrokerLogin creds = std::move(**login);
  ConfigPayload payload;
  {
    auto cfg = co_await ctx.state->config.lock();
    payload.broker_type = cfg->broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
    payload.base_url = cfg->broker.base_url;
    payload.gateway_address = cfg->broker.gateway_address.value_or("");
    payload.client_id = cfg->broker.client_id;
    payload.account_id = cfg->account.id.value_or("");
    payload.allow_live = cfg->account.allow_live;
    payload.theme = cfg->theme;
    payload.auto_connect_broker = cfg->ui.auto_connect_broker;
  }
  payload.username = std::move(creds.username);
  payload.password = std::move(creds.password);
  co_return json::to_json_text(payload);
}

awaitable<CommandOutcome> save_config(CommandContext ctx, CommandArgs args) {
  auto payload = args.record<ConfigPayload>("config");
  if (!payload) co_return failure(payload.error());
  // The settings dialog does not show the theme and leaves it out of its payload; only a payload
  // that holds it (null included) changes the stored one.
  const nlohmann::json& raw = **args.value("config");
  const bool theme_given = raw.is_object() ? raw.contains("theme") : raw.is_array() && raw.size() > 8;
  if (!payload->username.empty() || !payload->password.empty()) {
    std::string user = payload->username, pass = payload->password;
    auto store_login = [user, pass] { return save_broker_credentials(user, pass); };
    auto saved = co_await run_blocking(std::move(store_login));
    if (!saved) co_return failure(saved.error());
    if (!*saved) co_return failure("Failed to save credentials: " + saved->error().display());
  }
  BrokerConfig broker;
  broker.broker_type = payload->broker_type == "ibkr" ? BrokerType::Ibkr : BrokerType::DxTrade;
  broker.base_url = payload->base_url;
  if (!payload->gateway_address.empty()) broker.gateway_address = payload->gateway_address;
  broker.client_id = payload->client_id;
  {
    auto cfg = co_await ctx.state->config.lock();
    Corvex2Config next = *cfg;
    next.broker = std::move(broker);
    next.account.id = payload->account_id.empty() ? std::nullopt : std::optional(payload->account_id);
    next.account.allow_live = payload->allow_live;
    if (theme_given) next.theme = payload->theme;
    next.ui.auto_connect_broker = payload->auto_connect_broker;
    auto saved = save_config_telling(ctx.app, next);
    if (!saved) co_return failure("Failed to save config: " + saved.error());
    *cfg = std::move(next);
  }
  (void)emit_null_event(ctx.app, "hotkeys-updated");
  co_return null_result();
}

awaitable<CommandOutcome> save_hotkeys(CommandContext ctx, CommandArgs args) {
  auto value = args.value("hotkeys");
  if (!value) co_return failure(value.error());
  auto list = read_hotkey_list_json(**value, args.read_context());
  if (!list) co_return failure(args.invalid("hotkeys", list.error()));
  {
    auto cfg = co_await ctx.state->config.lock();
    cfg->hotkeys = std::move(*list);
    auto saved = save_config_telling(ctx.app, *cfg);
    if (!saved) co_return failure(saved.error());
  }
  (void)emit_null_event(ctx.app, "hotkeys-updated");
  co_return null_result();
}

awaitable<CommandOutcome> save_theme(CommandContext ctx, CommandArgs args) {
  auto theme = args.text("theme");
  if (!theme) co_return failure(theme.error());
  auto cfg = co_await ctx.state->config.lock();
  if (theme->empty() || *theme == "default")
    cfg->theme.reset();
  else
    cfg->theme = *theme;
  auto saved = save_config_telling(ctx.app, *cfg);
  if (!saved) co_return failure("Failed to save config: " + saved.error());
  co_return null_result();
}

awaitable<CommandOutcome> get_ui_settings(CommandContext ctx, CommandArgs) {
  UiSettingsPayload payload;
  {
    auto cfg = co_await ctx.state->config.lock();
    payload.splash_timeout_secs = cfg->ui.splash_timeout_secs;
    payload.theme = cfg->ui.theme ? cfg->ui.theme : cfg->theme;
    payload.auto_connect_broker = cfg->ui.auto_connect_broker;
  }
  co_return json::to_json_text(payload);
}

awaitable<CommandOutcome> get_hotkeys(CommandContext ctx, CommandArgs) {
  std::vector<HotkeyBinding> hotkeys;
  {
    auto cfg = co_await ctx.state->config.lock();
    hotkeys = cfg->hotkeys;
  }
  co_return hotkeys_to_json_text(hotkeys);
}

}  // namespace corvex::commands
