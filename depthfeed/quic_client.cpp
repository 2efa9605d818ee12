#include "depthfeed/quic_client.h"

#include <spdlog/logger.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diag/logger.h"
#include "core/json/json_out.h"
#include "core/text/peer_text.h"
#include "core/text/secret_mask.h"
#include "depthfeed/bounded_wait.h"
#include "depthfeed/control_line.h"
#include "depthfeed/envelope.h"
#include "depthfeed/feed_intake.h"
#include "depthfeed/feed_liveness.h"
#include "depthfeed/sequence_guard.h"
#include "depthfeed/server_check.h"
#include "depthfeed/stream_message.h"
#include "quic/url.h"
#include "runtime/blocking_pool.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace corvex {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAlpn = "halvane-l2";
// Queued datagrams handled in one go before shutdown, commands and streams are looked at again.
constexpr int kDatagramRun = 256;

// Control lines are JSON objects with their members in a fixed order; texts are written with the
// standard JSON escapes, so a key or symbol holding a quote or a backslash still makes a valid line.
std::string auth_line(const std::optional<std::string>& api_key) {
  std::string line;
  json::JsonOut(line).begin_object().key("action").value("auth").key("api_key").value(api_key.value_or("")).end_object();
  return line + "\n";
}
std::string subscribe_line(std::string_view action, const std::string& symbol) {
  std::string line;
  json::JsonOut(line).begin_object().key("action").value(action).key("symbol").value(symbol).end_object();
  return line + "\n";
}
std::string set_depth_line(const std::string& symbol, std::int32_t depth) {
  std::string line;
  json::JsonOut(line)
      .begin_object()
      .key("action")
      .value("set_depth")
      .key("symbol")
      .value(symbol)
      .key("depth")
      .value(depth)
      .end_object();
  return line + "\n";
}

// address:port, an IPv6 address in brackets.
std::string endpoint_text(const net::ip::udp::endpoint& ep) {
  const auto address = ep.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

using Outcome = std::expected<void, std::string>;

// The control stream once the server has accepted the key and the subscriptions are written.
struct Subscribed {
  Outcome outcome;
  quic::Stream control;
  bool refused = false;  // the server answered the key with a refusal (outcome holds its reply)
};

// Opens the control stream, authenticates and subscribes. It owns what it uses, so it can be
// abandoned half-way (the stream then goes with it).
// A refusal is logged with the server's reply; a server that echoes the key must not put it there.
// It may echo it as it went out, escaped, as well as plain.
std::string without_key(std::string text, const std::optional<std::string>& api_key) {
  return api_key ? text::without_secret(std::move(text), *api_key) : text;
}

// The server's refusal as it is shown on the status line and logged: without the key, cut and
// cleaned, since the server writes it as it likes (kilobytes, terminal escapes).
std::string refusal_text(std::string text, const std::optional<std::string>& api_key) {
  return text::clean_peer_text(without_key(std::move(text), api_key));
}

// The server's own reason when it closed the connection with an error code of the feed's protocol;
// a close with code 0 (no error), a timeout or a transport failure is no answer to the key.
std::optional<std::string> refusing_close(const quic::Connection& conn) {
  const auto info = conn.close_info();
  if (!info || info->by != quic::CloseInfo::By::Peer || !info->application || info->code == 0) return std::nullopt;
  return closed_with(info->code, info->reason);
}

net::awaitable<Subscribed> authenticate_and_subscribe(quic::Connection conn, std::optional<std::string> api_key,
                                                      std::vector<std::string> subscriptions) {
  const std::string auth = auth_line(api_key);
  Subscribed s;
  auto opened = co_await conn.open_bidi_stream();
  if (!opened) {
    s.outcome = failure(opened.error().message);
    co_return s;
  }
  s.control = std::move(*opened);
  if (auto written = co_await s.control.write(auth); !written) {
    s.outcome = failure(written.error().message);
    co_return s;
  }
  auto reply = co_await read_control_line(s.control);
  if (!reply) {
    // A server may turn the login away by closing the connection with a code of its own; its
    // answer, written just before, can be lost with the connection (a close drops what is not yet
    // sent). Either way the key was refused, and asking again at once would be refused again.
    if (auto closed = refusing_close(conn)) {
      s.outcome = failure(refusal_text(std::move(*closed), api_key));
      s.refused = true;
    } else {
      s.outcome = failure(reply.error());
    }
    co_return s;
  }
  if (reply->find("\"ok\"") == std::string::npos) {
    s.outcome = failure(refusal_text(*reply, api_key));
    s.refused = true;
    co_return s;
  }
  for (const auto& line : subscriptions) {
    if (auto written = co_await s.control.write(line); !written) {
      s.outcome = failure(written.error().message);
      co_return s;
    }
  }
  co_return s;
}

// Reads a stream's message as far as its bytes have arrived, without waiting. A server sends a
// message whole, so it is nearly always complete by the time its stream is accepted; only the
// rest of one still on its way is waited for (read_stream_rest).
class StreamMessageReader {
 public:
  explicit StreamMessageReader(quic::Stream stream) : stream_(std::move(stream)) {}

  // The message, or nothing while part of it has not arrived yet.
  std::optional<StreamMessage> take_available() {
    while (!message_.done()) {
      auto n = stream_.try_read_some(message_.pending());
      if (!n) return std::nullopt;
      advance(*n);
    }
    return message_.take();
  }

  // The rest, waiting for it; dropping the stream at the end is the caller's.
  net::awaitable<StreamMessage> read_rest() {
    while (!message_.done()) advance(co_await stream_.read_some(message_.pending()));
    co_return message_.take();
  }

 private:
  void advance(const quic::Result<std::size_t>& n) {
    message_.advance(n ? std::optional<std::size_t>(*n) : std::nullopt);
  }

  quic::Stream stream_;
  StreamMessageAssembly message_{kMaxStreamMessage};
};

net::awaitable<StreamMessage> read_stream_rest(std::shared_ptr<StreamMessageReader> reader) {
  co_return co_await reader->read_rest();
}

class QuicFeed {
 public:
  explicit QuicFeed(QuicFeedTask task)
      : t_(std::move(task)),
        log_(target_logger("vantor::quic_client")),
        intake_(t_.symbol, log_, t_.timings.gap_hold, t_.l1_mode),
        connected_(t_.connected ? t_.connected : std::make_shared<std::atomic<bool>>(false)),
        live_(t_.link, *connected_, t_.senders.depth_status, t_.timings.resubscribe_interval) {
    t_.connected = connected_;
  }

  net::awaitable<void> run() {
    for (;;) {
      if (t_.shutdown.borrow_and_update()) {
        log_->info("L2 QUIC task: shutdown before connect for {}", t_.symbol);
        co_return;
      }
      resync_ = false;
      login_refusal_.reset();
      const Outcome ended = co_await session();
      if (ended) {
        log_->info("L2 QUIC: clean disconnect for {}", t_.symbol);
      } else {
        log_->warn("L2 QUIC connection error for {}: {}", t_.symbol, ended.error());
      }
      live_.ended(resync_);
      // A gone sender can never say true any more; the session already ended on it.
      if (t_.shutdown.borrow() || t_.shutdown.is_closed()) co_return;
      if (resync_) {
        // The link says Lost already. The fresh book comes with the next connection, made at
        // once unless the last one was made for a fresh book too, less than resync_interval ago.
        const auto at = live_.connect_at(resync_pacer_.next(Clock::now(), t_.timings.resync_interval));
        log_->info("L2 QUIC: connecting again for {} for a fresh book", t_.symbol);
        if (co_await rt::select_biased(t_.shutdown, at) == 0) co_return;
        continue;
      }
      // Whatever ended the connection, or kept it from being made, the data has stopped; a
      // refusal's words stay on the link for as long as its pause runs.
      live_.lost();
      // A server never reached yet: the trader sees why (a refusal has said so already).
      if (!live_.ever_up() && !ended && !refusal_shown_ && !live_.refusal_stands())
        live_.show("Cannot connect to the market data server: " + ended.error());
      if (login_refusal_) {
        log_->info("L2 QUIC login refused for {}, trying again in {} ms", t_.symbol,
                   std::max(t_.timings.reconnect_delay, t_.timings.refused_retry).count());
      } else {
        log_->info("L2 QUIC disconnected for {}, reconnecting in 3s...", t_.symbol);
      }
      // Any change ends the task, and so does a gone sender.
      if (co_await rt::select_biased(t_.shutdown, live_.connect_at(Clock::now() + t_.timings.reconnect_delay)) == 0)
        co_return;
    }
  }

 private:
  // One connection. Success: the shutdown signal was seen, or a receiver that matters is gone.
  net::awaitable<Outcome> session() {
    refusal_shown_ = false;
    std::string url = t_.url;
    auto resolve = [url] { return quic::resolve_quic_url(url); };
    auto target = co_await rt::spawn_blocking(std::move(resolve));
    if (!target) co_return failure(target.error().message);

    quic::ClientConfig config;
    config.alpn = std::string(kAlpn);
    config.handshake_timeout = t_.timings.handshake_timeout;
    config.idle_timeout = t_.timings.idle_timeout;
    config.keep_alive = t_.timings.keep_alive;
    auto connecting = connect_checked(std::move(*target), std::move(config), t_.known_servers, log_);
    // The layer bounds the handshake itself; the margin only keeps this wait from ending first.
    const auto handshake_deadline = Clock::now() + t_.timings.handshake_timeout + std::chrono::seconds(1);
    auto connected = co_await await_bounded(std::move(connecting), handshake_deadline, &t_.shutdown);
    if (connected.end == WaitEnd::Shutdown) {
      (void)t_.shutdown.borrow_and_update();  // seen: the wait before the next attempt looks for a new one
      co_return Outcome{};
    }
    if (connected.end == WaitEnd::Deadline || !connected.value) co_return failure("QUIC handshake did not complete");
    if (!*connected.value) {
      const ServerCheckError& error = connected.value->error();
      // The trader must see why no data comes, not only the log: the status line shows it until
      // the server is accepted again.
      if (error.refused) {
        live_.show(error.message);
        refusal_shown_ = true;
      }
      co_return failure(error.message);
    }
    quic::Connection conn = std::move(**connected.value);
    log_->info("L2 QUIC: connected to {}", endpoint_text(conn.remote_endpoint()));
    // What the system granted the socket decides how large a burst can wait in it unread.
    log_->info("L2 QUIC: UDP receive buffer {} bytes", conn.receive_buffer_size());

    std::vector<std::string> subscriptions{subscribe_line(t_.l1_mode ? "subscribe_l1" : "subscribe", t_.symbol)};
    if (t_.luld_enabled) subscriptions.push_back(subscribe_line("subscribe_luld", t_.symbol));
    auto subscribing = authenticate_and_subscribe(conn, t_.api_key, std::move(subscriptions));
    auto subscribed =
        co_await await_bounded(std::move(subscribing), Clock::now() + t_.timings.auth_timeout, &t_.shutdown);
    if (subscribed.end == WaitEnd::Shutdown) {
      (void)t_.shutdown.borrow_and_update();
      conn.close(0, "shutdown");
      co_return Outcome{};
    }
    if (subscribed.end == WaitEnd::Deadline) {
      co_return failure("no authentication reply within " + std::to_string(t_.timings.auth_timeout.count()) + " ms");
    }
    if (!subscribed.value) co_return failure("authentication failed");
    if (subscribed.value->refused) {
      // Asking again at once would only be refused again: the trader sees the server's answer
      // meanwhile, and the next attempt comes no sooner than refused_retry.
      login_refusal_ = subscribed.value->outcome.error();
      live_.refused("Market data server refused the login: " + *login_refusal_, t_.timings.refused_retry);
      co_return failure("QUIC auth failed: " + *login_refusal_);
    }
    if (!subscribed.value->outcome) co_return std::move(subscribed.value->outcome);
    quic::Stream control = std::move(subscribed.value->control);

    intake_.restart();
    // The old connection's book is gone from the session before the link is said to be up.
    co_await start_fresh_book(t_.senders);
    refusal_shown_ = false;
    // Live once the server's first data for the subscription has come.
    live_.subscribed(t_.timings.book_wait);
    log_->info("{} QUIC: authenticated and subscribed to {}{}", t_.l1_mode ? "L1" : "L2", t_.symbol,
               t_.luld_enabled ? " (with LULD)" : "");
    // A new connection starts at the server's own depth: ask again for the one the user chose.
    if (depth_) co_await send_depth(control, *depth_);
    dropped_told_ = 0;
    next_drop_report_ = {};
    Outcome ended = co_await receive(conn, control);
    report_dropped(conn, Clock::time_point::max());
    // A server that closes with a code of its own before the connection's first data turns the
    // subscription away, on a reconnect as on the first connection: its words are shown, and it
    // is asked again no sooner than after a refusal in words.
    if (!ended && !live_.live() && !resync_) {
      if (auto closed = refusing_close(conn))
        live_.refused("Market data server refused the subscription: " + refusal_text(std::move(*closed), t_.api_key));
    }
    co_return ended;
  }

  // Rows our own receive queue dropped because this task fell behind. The gap they leave in the
  // numbering brings a fresh book; the log says how many were lost, at most once a second while
  // they go on, and what was not yet said when the connection ends.
  void report_dropped(const quic::Connection& conn, Clock::time_point now) {
    const std::uint64_t dropped = conn.datagram_counts().dropped_unread;
    if (dropped == dropped_told_ || now < next_drop_report_) return;
    log_->warn("L2 QUIC: {} datagrams for {} dropped unread from a full receive queue ({} on this connection)",
               dropped - dropped_told_, t_.symbol, dropped);
    dropped_told_ = dropped;
    next_drop_report_ = now == Clock::time_point::max() ? now : now + std::chrono::seconds(1);
  }

  // Shutdown first, then depth commands, then datagrams, then streams, then the clock of an open
  // gap in the numbering and of a fresh book awaited.
  net::awaitable<Outcome> receive(quic::Connection& conn, quic::Stream& control) {
    bool commands_open = true;
    for (;;) {
      // Neither: no wake-up at all.
      constexpr auto never = Clock::time_point::max();
      const auto wake = std::min({intake_.guard().deadline().value_or(never), live_.book_due_by().value_or(never),
                                  live_.ask_again_at().value_or(never)});
      std::size_t which = 0;
      if (commands_open) {
        which = co_await rt::select_biased(t_.shutdown, t_.commands, conn.datagram_source(), conn.uni_stream_source(),
                                           wake);
      } else {
        // A closed command channel stays ready for ever; watching it would turn this loop into a spin.
        which = co_await rt::select_biased(t_.shutdown, conn.datagram_source(), conn.uni_stream_source(), wake);
        if (which > 0) ++which;
      }
      if (which == 4) {
        if (intake_.guard().lost(Clock::now())) co_return resynchronise(conn, Delivery::Gap);
        if (const auto due = live_.book_due_by(); due && Clock::now() >= *due)
          co_return resynchronise(conn, Delivery::NoBook);
        if (const auto ask_at = live_.ask_again_at(); ask_at && Clock::now() >= *ask_at) {
          // The server refused the subscription with a text and sent no data: asked for again.
          live_.asked();
          const std::string line = subscribe_line(t_.l1_mode ? "subscribe_l1" : "subscribe", t_.symbol);
          if (auto written = co_await control.write(line); !written)
            log_->warn("L2 QUIC: failed to send subscribe: {}", written.error().message);
          log_->info("L2 QUIC: asking again for {}", t_.symbol);
        }
        continue;
      }
      switch (which) {
        case 0: {
          // A gone sender can never say true any more: its owner is gone, and so is the reason to go on.
          const bool stop = t_.shutdown.borrow_and_update() || t_.shutdown.is_closed();
          if (!stop) break;
          log_->info("L2 QUIC: shutdown signal for {}", t_.symbol);
          conn.close(0, "shutdown");
          co_return Outcome{};
        }
        case 1: {
          auto command = t_.commands.try_recv();
          if (command) {
            depth_ = clamp_depth(command->depth);
            co_await send_depth(control, *depth_);
          } else if (command.error() == rt::RecvError::Closed) {
            log_->debug("L2 QUIC: command channel closed for {}", t_.symbol);
            commands_open = false;
          }
          break;
        }
        case 2: {
          // Taken into the same buffer each time: no allocation per datagram.
          if (!conn.try_recv_datagram(datagram_)) {
            // Ready with none queued: the connection has ended, and the wait says how.
            auto datagram = co_await conn.recv_datagram();
            if (!datagram) {
              const std::string text = "QUIC datagram read error: " + datagram.error().message;
              log_->error("{}", text);
              co_return failure(text);
            }
            datagram_ = std::move(*datagram);
          }
          report_dropped(conn, Clock::now());
          // Datagrams come many at a time: those already queued are taken in one go, a bounded
          // number, before the other inputs are looked at again.
          for (int taken = 1;; ++taken) {
            const Delivery delivered = co_await deliver(datagram_, "QUIC datagram");
            if (delivered == Delivery::Ends) co_return Outcome{};
            if (delivered != Delivery::Go) co_return resynchronise(conn, delivered);
            if (taken >= kDatagramRun || !conn.try_recv_datagram(datagram_)) break;
          }
          break;
        }
        default: {
          // A stream that has arrived whole, as nearly all have, is read at once into the same
          // buffer each time, with no handle of its own.
          auto next = conn.try_accept_uni_stream_whole(whole_stream_);
          if (!next) {
            // Ready with none queued: the connection has ended, and the wait says how.
            auto stream = co_await conn.accept_uni_stream();
            if (!stream) {
              const std::string text = "QUIC uni stream accept error: " + stream.error().message;
              log_->error("{}", text);
              co_return failure(text);
            }
            next = quic::Connection::AcceptedUniStream{false, std::move(*stream)};
          }
          // Streams come many at a time too: those already queued are taken in one go, a
          // bounded number, like datagrams.
          for (int taken = 1; next; ++taken) {
            std::optional<StreamMessage> read;  // a stream read through its handle
            std::optional<MessageView> message;
            if (next->read_whole) {
              message = message_of_whole_stream(whole_stream_, kMaxStreamMessage);
            } else if ((read = co_await read_stream(std::move(next->stream)))) {
              message = MessageView{read->kind, read->length, read->bytes};
            }
            if (message) {
              if (message->kind == StreamMessage::Kind::TooLarge) {
                // Its bytes are not read, so whatever it held is missing from the book.
                log_->warn("QUIC reliable stream payload too large: {} bytes", message->length);
                co_return resynchronise(conn, Delivery::Refused);
              }
              if (message->kind == StreamMessage::Kind::Read) {
                const Delivery delivered = co_await deliver(message->bytes, "QUIC stream payload");
                if (delivered == Delivery::Ends) co_return Outcome{};
                if (delivered != Delivery::Go) co_return resynchronise(conn, delivered);
              }
            }
            next = taken < kDatagramRun && !t_.shutdown.has_changed() ? conn.try_accept_uni_stream_whole(whole_stream_)
                                                                       : std::nullopt;
          }
          break;
        }
      }
    }
  }

  // One stream's message; nothing when the stream failed or its reading was given up. The stream
  // is dropped once read.
  net::awaitable<std::optional<StreamMessage>> read_stream(quic::Stream stream) {
    auto reader = std::make_shared<StreamMessageReader>(std::move(stream));
    if (auto whole = reader->take_available()) co_return std::move(*whole);
    // A stream that stops half-way is dropped rather than left to hold up the feed; the
    // shutdown signal still wins over it.
    auto read = co_await await_bounded(read_stream_rest(reader), Clock::now() + t_.timings.stream_read_timeout,
                                       &t_.shutdown);
    if (read.end != WaitEnd::Done || !read.value) co_return std::nullopt;
    co_return std::move(*read.value);
  }

  net::awaitable<void> send_depth(quic::Stream& control, std::int32_t depth) {
    const std::string line = set_depth_line(t_.symbol, depth);
    auto written = co_await control.write(line);
    if (written) {
      log_->debug("L2 QUIC: sent set_depth {} for {}", depth, t_.symbol);
    } else {
      log_->warn("L2 QUIC: failed to send set_depth: {}", written.error().message);
    }
  }

  // Gap: messages were lost on the way; Refused: one could not be applied safely. Either way the
  // book needs fetching afresh, and so it does when the connection made for it brought none (NoBook).
  enum class Delivery { Go, Ends, Gap, Refused, NoBook };

  // One message through the guard of the numbering and the screen, then to the session, with any
  // that waited for it. Ends: a receiver that ends the connection is gone.
  net::awaitable<Delivery> deliver(std::span<const std::uint8_t> bytes, const char* carrier) {
    FeedIntake::Taken taken = intake_.take(bytes, carrier, live_);
    for (L2Envelope& due : taken.due) {
      const bool answers = intake_.answers(due.payload);
      // A row or print that fits in its channel now goes without a coroutine of its own.
      auto result = dispatch_at_once(due.payload, t_.senders, intake_.market());
      if (!result) {
        auto dispatch = dispatch_l2_message(std::move(due.payload), t_.senders, intake_.market());
        result = co_await std::move(dispatch);
      }
      if (*result == DispatchResult::ReceiverGone) co_return Delivery::Ends;
      intake_.handed(answers, *result, live_);
    }
    if (taken.verdict == FeedIntake::Verdict::Gap) co_return Delivery::Gap;
    if (taken.verdict == FeedIntake::Verdict::Refused) co_return Delivery::Refused;
    co_return Delivery::Go;
  }

  // The book of this connection can no longer be trusted: the session is told at once (the link is
  // not live, resynchronising), and the connection gives way to a new one, whose subscription brings
  // a fresh book; the link stays so until that book has come.
  Outcome resynchronise(quic::Connection& conn, Delivery why) {
    if (why == Delivery::Gap && !intake_.guard().started()) {
      log_->warn("L2 QUIC: the book of {} did not start with the connection's snapshot; fetching a fresh book",
                 t_.symbol);
    } else if (why == Delivery::Gap) {
      const auto first = intake_.guard().first_held();
      log_->warn("L2 QUIC seq gap for {}: a gap in the numbering stayed open (last={}, next held={}); fetching a "
                 "fresh book",
                 t_.symbol, intake_.guard().last(), first ? std::to_string(*first) : std::string("none"));
    } else if (why == Delivery::NoBook) {
      log_->warn("L2 QUIC: no fresh book for {} within {} ms of the subscription; fetching it again", t_.symbol,
                 t_.timings.book_wait.count());
    } else {
      log_->warn("L2 QUIC: a refused message leaves the book of {} incomplete; fetching a fresh book", t_.symbol);
    }
    live_.resynchronising();
    resync_ = true;
    conn.close(0, "resync");
    return failure("book resynchronising");
  }

  QuicFeedTask t_;
  std::shared_ptr<spdlog::logger> log_;
  FeedIntake intake_;
  bool resync_ = false;          // the connection ended for a fresh book
  std::optional<std::string> login_refusal_;  // the server's answer to the key, when it refused it
  ResyncPacer resync_pacer_;
  bool refusal_shown_ = false;   // the last attempt was refused by the server check, which said why
  std::optional<std::int32_t> depth_;  // the last depth asked for, kept across connections
  std::uint64_t dropped_told_ = 0;                // datagrams dropped unread that the log has told of
  Clock::time_point next_drop_report_{};          // the earliest the log tells of more
  std::shared_ptr<std::atomic<bool>> connected_;  // the task's flag, kept alive for live_
  std::vector<std::uint8_t> datagram_;            // the datagram being handled
  std::vector<std::uint8_t> whole_stream_;        // the stream read whole being handled
  FeedLiveness live_;
};

}  // namespace

net::awaitable<void> run_quic_l2(QuicFeedTask task) {
  // The server may echo the key in any of its words; they are masked while the feed lives.
  const text::HeldSecret key_held(task.api_key.value_or(""));
  QuicFeed feed(std::move(task));
  co_await feed.run();
}

FeedHandle start_quic_l2(net::any_io_executor ex, std::string url, std::string symbol,
                         std::optional<std::string> api_key, bool luld_enabled, bool l1_mode, ShutdownSignal shutdown,
                         QuicFeedTimings timings, KnownServersFile known_servers) {
  auto set = make_feed_channel_set();
  QuicFeedTask task{.url = std::move(url),
                    .symbol = std::move(symbol),
                    .api_key = std::move(api_key),
                    .luld_enabled = luld_enabled,
                    .l1_mode = l1_mode,
                    .senders = std::move(set.senders),
                    .connected = set.handle.connected,
                    .commands = std::move(set.commands),
                    .shutdown = std::move(shutdown),
                    .link = std::move(set.link),
                    .timings = timings,
                    .known_servers = std::move(known_servers)};
  rt::spawn(std::move(ex), run_quic_l2(std::move(task)));
  return std::move(set.handle);
}

}  // namespace corvex
