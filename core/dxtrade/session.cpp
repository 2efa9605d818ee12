#include "core/dxtrade/session.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/diag/debug_format.h"
#include "core/dxtrade/rest_support.h"
#include "core/dxtrade/vor_log.h"

namespace corvex::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

// A read waits at least this long, so that frames which arrived while the thread was busy
// elsewhere (a session refresh) are taken in before the silence is judged.
constexpr std::chrono::milliseconds kMinReadWait{50};

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// The account switch repeated as a refresh of the platform's web session; nothing it meets ends
// the session. It waits at most `timeout`.
void refresh_session(const WsSessionContext& ctx, std::chrono::milliseconds timeout, std::stop_token stop) {
  std::string cookie_text;
  {
    std::lock_guard lock(ctx.cookies->mutex);
    cookie_text = cookie_header(ctx.cookies->map);
  }
  const std::optional<std::string> account = ctx.account ? ctx.account->get() : std::nullopt;
  const std::string url = ctx.base_url + "/api/accounts/switch?accountId=" + query_value(account.value_or(""));
  auto reply = ctx.client.send_within(timeout, HttpMethod::Post, url,
                           session_refresh_headers(ctx.base_url, ctx.csrf_token, ctx.tracking_id, std::move(cookie_text)),
                           std::string_view{}, stop);
  if (stop.stop_requested()) return;  // the session is over: nothing of it is worth a line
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
  if (response.status < 300) {
    if (count > 0) vor_log("[ws] HTTP session refresh: " + std::to_string(count) + " Set-Cookie headers merged");
    if (debug_enabled()) dx_stderr_line("[ws] HTTP session refresh OK (status=" + std::to_string(response.status) + ")");
  } else if (response.status == 409) {
    if (debug_enabled()) dx_stderr_line("[ws] HTTP session refresh OK (status=409, already on account)");
  } else {
    vor_log("[ws] HTTP session refresh FAILED: HTTP " + std::to_string(response.status) +
            " (cookies updated: " + diag::boolean(count > 0) + ")");
  }
}

// The refresh runs on a thread of its own: a platform slow to answer it (up to its time-out) must
// not hold up the frames, the Pongs and the Pings of the reading thread. The first refresh falls
// `first_refresh` after the start, each next one `refresh` after the end of the one before.
void run_session_refresh(std::stop_token stop, const WsSessionContext& context, SessionTimings timings) {
  std::mutex mutex;
  std::condition_variable_any wake;
  auto next = Clock::now() + timings.first_refresh;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      if (wake.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
    refresh_session(context, timings.refresh_http_timeout, stop);
    next = Clock::now() + timings.refresh;
  }
}

}  // namespace

void run_dxtrade_ws_session(std::stop_token stop, DxStream stream, EventSender events, WsSessionContext context,
                            SessionTimings timings) {
  const auto start = Clock::now();
  auto last_keepalive = start;
  auto last_ping = start;
  auto quiet_since = start;  // the last data or Heartbeat sent on the channel
  // The platform's silence counts from its last frame, but not from before this thread started:
  // between the connect's last read and now nobody read the socket or sent a Ping, and the time the
  // connect took after that is no silence of the platform's.
  const auto heard_at = [&] { return std::max(stream.ws.last_frame(), start); };
  // Declared after everything it reads: it is stopped and joined first when the session ends.
  std::jthread refresher(run_session_refresh, std::cref(context), timings);
  while (!stop.stop_requested()) {
    if (Clock::now() - last_ping >= timings.ping_interval) {
      (void)stream.ws.ping();  // a broken connection shows at the next read
      last_ping = Clock::now();
    }
    // Wait for the next frame until the next thing falls due: a Ping, a Heartbeat, or the end of
    // the silence the platform is allowed.
    const auto due = std::min({last_ping + timings.ping_interval, quiet_since + timings.read_timeout,
                               heard_at() + timings.silence_limit});
    const auto wait = std::max<Clock::duration>(due - Clock::now(), kMinReadWait);
    WsRead r = stream.ws.read_within(wait);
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
        quiet_since = Clock::now();
        break;
      }
      case WsRead::Kind::Binary: break;
      case WsRead::Kind::Timeout:
        if (Clock::now() - quiet_since >= timings.read_timeout) {
          receiver_gone = !events.send(BrokerEvent{BrokerEvent::Heartbeat{}});
          quiet_since = Clock::now();
        }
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
    // A platform that stopped with its sockets open sends nothing, not even the Pong of a Ping.
    if (Clock::now() - heard_at() >= timings.silence_limit) {
      dx_stderr_line("[ws] Stream error (closing): no frame from the server for " + duration_text(timings.silence_limit));
      stream.ws.close();
      return;
    }

    if (Clock::now() - last_keepalive >= timings.keepalive) {
      if (auto sent = stream.ws.write_text("X"); sent) {
        if (debug_enabled()) dx_stderr_line("[ws] keepalive sent");
      } else {
        dx_stderr_line("[ws] keepalive send FAILED: " + sent.error());
      }
      last_keepalive = Clock::now();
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
