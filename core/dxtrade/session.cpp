#include "core/dxtrade/session.h"

#include <thread>

#include "core/diag/debug_format.h"
#include "core/dxtrade/rest_support.h"
#include "core/dxtrade/vor_log.h"

namespace corvex::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

// The account switch repeated as a refresh of the platform's web session; nothing it meets ends
// the session.
void refresh_session(const WsSessionContext& ctx, const SessionTimings& timings) {
  std::string cookie_text;
  {
    std::lock_guard lock(ctx.cookies->mutex);
    cookie_text = cookie_header(ctx.cookies->map);
  }
  const std::optional<std::string> account = ctx.account ? ctx.account->get() : std::nullopt;
  const std::string url = ctx.base_url + "/api/accounts/switch?accountId=" + query_value(account.value_or(""));
  HttpClientOptions options;
  options.timeout = timings.refresh_http_timeout;
  const HttpClient client(options);
  auto reply = client.send(HttpMethod::Post, url,
                           session_refresh_headers(ctx.base_url, ctx.csrf_token, ctx.tracking_id, std::move(cookie_text)),
                           std::string_view{});
  if (!reply && !reply.error().response) {
    vor_log("[ws] HTTP session refresh FAILED: " + reply.error().description + " (connection/timeout error)");
    return;
  }
  const HttpResponse& response = reply ? *reply : *reply.error().response;
  const std::size_t count = count_set_cookies(response.headers);
  {
    std::lock_guard lock(ctx.cookies->mutex);
    merge_set_cookies(ctx.cookies->map, response.headers);
  }
  if (response.status < 400) {
    if (count > 0) vor_log("[ws] HTTP session refresh: " + std::to_string(count) + " Set-Cookie headers merged");
    if (debug_enabled()) dx_stderr_line("[ws] HTTP session refresh OK (status=" + std::to_string(response.status) + ")");
  } else if (response.status == 409) {
    if (debug_enabled()) dx_stderr_line("[ws] HTTP session refresh OK (status=409, already on account)");
  } else {
    vor_log("[ws] HTTP session refresh FAILED: HTTP " + std::to_string(response.status) +
            " (cookies updated: " + diag::boolean(count > 0) + ")");
  }
}

}  // namespace

void run_dxtrade_ws_session(std::stop_token stop, DxStream stream, EventSender events, WsSessionContext context,
                            SessionTimings timings) {
  auto last_keepalive = Clock::now();
  auto last_refresh = Clock::now() - (timings.refresh - timings.first_refresh);
  while (!stop.stop_requested()) {
    WsRead r = stream.ws.read();
    bool receiver_gone = false;
    switch (r.kind) {
      case WsRead::Kind::Text: {
        ParsedFrame frame = stream.frames.parse(r.data);
        for (auto& message : frame.messages) {
          for (auto& event : ws_message_to_events(std::move(message))) {
            if (!events.send(std::move(event))) {
              receiver_gone = true;
              break;
            }
          }
          if (receiver_gone) break;
        }
        break;
      }
      case WsRead::Kind::Binary: break;
      case WsRead::Kind::Timeout:
        receiver_gone = !events.send(BrokerEvent{BrokerEvent::Heartbeat{}});
        break;
      case WsRead::Kind::Close:
        dx_stderr_line("[ws] Server sent Close frame — stream ending");
        stream.ws.close();
        return;
      case WsRead::Kind::Error:
        dx_stderr_line("[ws] Stream error (closing): " + r.data);
        stream.ws.close();
        return;
    }
    if (receiver_gone) break;

    if (Clock::now() - last_keepalive >= timings.keepalive) {
      if (auto sent = stream.ws.write_text("X"); sent) {
        if (debug_enabled()) dx_stderr_line("[ws] keepalive sent");
      } else {
        dx_stderr_line("[ws] keepalive send FAILED: " + sent.error());
      }
      last_keepalive = Clock::now();
    }
    if (Clock::now() - last_refresh >= timings.refresh) {
      refresh_session(context, timings);
      last_refresh = Clock::now();
    }
  }
  stream.ws.close();
}

EventStream start_dxtrade_events(DxStream stream, WsSessionContext context, SessionTimings timings) {
  stream.ws.set_read_timeout(timings.read_timeout);
  auto [tx, rx] = new_event_channel();
  EventStream out;
  out.events = std::move(rx);
  out.threads.emplace_back(run_dxtrade_ws_session, std::move(stream), std::move(tx), std::move(context), timings);
  return out;
}

}  // namespace corvex::dxtrade
