#pragma once
// The DXtrade session thread: it owns the WebSocket after connect, turns every frame into broker
// events on the event channel, answers pings and sends the keepalive text; a helper thread it owns
// refreshes the platform's web session over HTTP, so a slow refresh never holds up the frames or
// the pings. It pings the platform every few seconds, so that a platform
// that stops answering (a frozen process keeps its sockets open) is known within seconds: silence
// beyond a limit ends the session like a stream error. It ends on the server's Close, on a stream
// error, when the receiver of its events is gone, or when its owner asks it to stop; it closes the
// socket first.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/broker/broker.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/frame_parser.h"
#include "core/dxtrade/ws_connection.h"

namespace corvex::dxtrade {

// One socket of the DXtrade stream with its frame splitter, which keeps a message that a frame
// left unfinished for the next frame of the same socket.
struct DxStream {
  WsConnection ws;
  WsFrameParser frames;
};

// The account that REST requests and the session refresh name. Shared by the broker (which
// replaces it on a successful switch) and the session thread, so the refresh always names the
// account the user is on now.
struct AccountSlot {
  mutable std::mutex mutex;
  std::optional<std::string> id;

  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return id;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex);
    id = std::move(value);
  }
};
using SharedAccount = std::shared_ptr<AccountSlot>;

struct WsSessionContext {
  std::string base_url;
  std::string csrf_token;
  std::string tracking_id;
  SharedAccount account;
  SharedCookies cookies;
  HttpClient client;  // over the connection's pool, shared with the broker
};

struct SessionTimings {
  std::chrono::milliseconds read_timeout{5000};        // a Heartbeat after each quiet wait
  std::chrono::milliseconds keepalive{15000};          // the text "X"
  std::chrono::milliseconds refresh{20000};            // the account-switch POST
  std::chrono::milliseconds first_refresh{5000};       // after the start
  std::chrono::milliseconds refresh_http_timeout{10000};
  std::chrono::milliseconds ping_interval{5000};   // a Ping at least this often
  std::chrono::milliseconds silence_limit{15000};  // no frame of any kind for this long: the session ends
};

// Sets the read time-out, creates the event channel and starts the thread.
EventStream start_dxtrade_events(DxStream stream, WsSessionContext context, SessionTimings timings = {});

// The body of the thread.
void run_dxtrade_ws_session(std::stop_token stop, DxStream stream, EventSender events, WsSessionContext context,
                            SessionTimings timings);

}  // namespace corvex::dxtrade
