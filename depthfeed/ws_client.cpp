#include "depthfeed/ws_client.h"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "core/diag/logger.h"
#include "core/text/peer_text.h"
#include "core/text/secret_mask.h"
#include "depthfeed/bounded_wait.h"
#include "depthfeed/control_line.h"
#include "depthfeed/envelope.h"
#include "depthfeed/feed_intake.h"
#include "depthfeed/feed_liveness.h"
#include "depthfeed/sequence_guard.h"
#include "depthfeed/ws_link.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace corvex {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Control messages are compact JSON objects with their keys in ascending order, which is how the
// library writes an object. A symbol that is not valid UTF-8 is sent with replacement characters
// rather than not at all.
std::string control_text(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string subscribe_text(const char* action, const std::string& symbol) {
  return control_text({{"action", action}, {"symbol", symbol}});
}

std::string set_depth_text(std::int32_t depth, const std::string& symbol) {
  return control_text({{"action", "set_depth"}, {"depth", depth}, {"symbol", symbol}});
}

const std::string& pong_text() {
  static const std::string text = control_text({{"action", "pong"}});
  return text;
}

// What the frame reader passes to the serve loop: a frame the serve loop handles (a text, the end of
// the connection), or the news that a receiver whose loss ends the connection is gone.
// Why a connection's book must be fetched afresh: messages were lost on the way, one could not be
// applied safely, or the connection made for a fresh book brought none.
enum class Resync : std::uint8_t { None, Gap, Refused, NoBook };

struct ReaderNote {
  WsFrame frame;
  bool receiver_gone = false;
  Resync resync = Resync::None;  // the book must be fetched afresh
  bool gap = false;              // a gap opened or a refusal came: its time joins the serve loop's clock
};

class WsFeed {
 public:
  explicit WsFeed(WsFeedTask task)
      : t_(std::move(task)),
        log_(target_logger("vantor::ws_client")),
        intake_(t_.symbol, log_, t_.timings.gap_hold, t_.l1_mode),
        connected_(t_.connected ? t_.connected : std::make_shared<std::atomic<bool>>(false)),
        live_(t_.link, *connected_, t_.senders.depth_status, t_.timings.resubscribe_interval) {
    if (t_.url_for_logs.empty()) t_.url_for_logs = t_.url;
    t_.connected = connected_;
  }
  // The frame reader holds the link too: closing the socket is what ends its pending read.
  ~WsFeed() { drop_link(); }
  WsFeed(const WsFeed&) = delete;
  WsFeed& operator=(const WsFeed&) = delete;

  net::awaitable<void> run() {
    for (;;) {
      if (t_.shutdown.borrow_and_update()) {
        log_->info("L2 WS task: shutdown before connect for {}", t_.symbol);
        co_return;
      }
      const Opened opened = co_await connect();
      if (opened == Opened::Shutdown) {
        log_->info("L2 WS task: shutdown during connect for {}", t_.symbol);
        co_return;
      }
      // From here on every path but the shutdown's has lost the data until the next subscription.
      if (opened == Opened::Yes) {
        // Texts are named before they are awaited on: g++ 12 may destroy a temporary of a co_await
        // expression twice.
        std::string subscription = subscribe_text(t_.l1_mode ? "subscribe_l1" : "subscribe", t_.symbol);
        auto subscribed = co_await write(std::move(subscription));
        if (!subscribed) {
          log_->warn("L2 WS subscribe send failed: {}", subscribed.error());
          live_.lost();
          const bool ends = co_await wait_before_retry();
          drop_link();
          if (ends) co_return;
          continue;
        }
        if (t_.luld_enabled) {
          std::string luld_subscription = subscribe_text("subscribe_luld", t_.symbol);
          auto luld = co_await write(std::move(luld_subscription));
          if (!luld) log_->warn("L2 WS LULD subscribe send failed: {}", luld.error());
        }
        intake_.restart();
        // The old connection's book is gone from the session before the link is said to be up.
        co_await start_fresh_book(t_.senders);
        // Live once the server's first data for the subscription has come.
        live_.subscribed(t_.timings.book_wait);
        log_->info("{} WS connected, subscribed to {}{}", t_.l1_mode ? "L1" : "L2", t_.symbol,
                   t_.luld_enabled ? " (with LULD)" : "");
        // A new connection starts at the server's own depth: ask again for the one the user chose.
        if (depth_) co_await send_depth(*depth_);
        const SessionEnd end = co_await serve();
        if (end == SessionEnd::TaskEnds) co_return;
        live_.ended(end == SessionEnd::Resync);
        drop_link();
        if (end == SessionEnd::Resync) {
          // The link says Lost already. The fresh book comes with the next connection, made at
          // once unless the last one was made for a fresh book too, less than resync_interval ago.
          const auto at = live_.connect_at(resync_pacer_.next(Clock::now(), t_.timings.resync_interval));
          log_->info("L2 WS: connecting again for {} for a fresh book", t_.symbol);
          if (co_await rt::select_biased(t_.shutdown, at) == 0) co_return;
          continue;
        }
      } else if (opened == Opened::Refused) {
        // The server turned the upgrade away (the key, say): a refusal like any other, shown
        // whenever it comes and asked again no sooner than its pause.
        live_.refused("Market data server refused the connection: " + connect_error_);
      } else if (!live_.ever_up()) {
        live_.show("Cannot connect to the market data server: " + connect_error_);
      }
      live_.ended(false);
      live_.lost();
      log_->info("L2 WS disconnected for {}, reconnecting in 5s...", t_.symbol);
      if (co_await wait_before_retry()) co_return;
    }
  }

 private:
  enum class Opened { Yes, Failed, Refused, Shutdown };
  enum class SessionEnd { Lost, TaskEnds, Resync };
  // What became of one binary frame.
  enum class Handled { Go, ReceiverGone, Gap, Refused };

  // The connect, raced against the shutdown signal (which wins when both are ready) and bounded.
  net::awaitable<Opened> connect() {
    auto target = parse_ws_url(t_.url);
    if (!target) {
      log_->warn("L2 WS connect failed ({}): {}", t_.url_for_logs, target.error());
      connect_error_ = target.error();
      co_return Opened::Failed;
    }
    link_ = make_ws_link(co_await net::this_coro::executor, std::move(*target));
    auto open = link_->open();
    auto result = co_await await_bounded(std::move(open), Clock::now() + t_.timings.connect_timeout, &t_.shutdown);
    std::string error;
    switch (result.end) {
      case WaitEnd::Shutdown:
        drop_link();
        co_return Opened::Shutdown;
      case WaitEnd::Deadline:
        error = "timed out after " + std::to_string(t_.timings.connect_timeout.count()) + " ms";
        break;
      case WaitEnd::Done:
        if (result.value && *result.value) co_return Opened::Yes;
        error = result.value ? result.value->error() : "connect failed";
        break;
    }
    const bool refused = link_->refusal_status() != 0;
    drop_link();
    log_->warn("L2 WS connect failed ({}): {}", t_.url_for_logs, error);
    connect_error_ = std::move(error);
    co_return refused ? Opened::Refused : Opened::Failed;
  }

  // One text message, bounded: a peer that stopped reading costs the connection, not the task.
  net::awaitable<std::expected<void, std::string>> write(std::string text) {
    auto send = link_->send_text(std::move(text));
    co_return co_await finish_bounded(std::move(send), t_.timings.write_timeout);
  }

  // When the server counts as gone: the silence limit after the last frame it sent, or after the
  // last frame handled here, whichever is later (while a frame waits for a slow session, the
  // connection is not read and the server's answers wait unread).
  Clock::time_point silent_at() const {
    if (dispatching_) return Clock::time_point::max();  // the connection waits for the session, not the server
    return std::max(link_->last_frame_at(), last_handled_) + t_.timings.silence_limit;
  }

  // The Close frame at the end; its outcome does not matter.
  net::awaitable<void> close_link() {
    auto close = link_->send_close();
    (void)co_await finish_bounded(std::move(close), t_.timings.close_timeout);
  }

  net::awaitable<std::expected<void, std::string>> finish_bounded(net::awaitable<std::expected<void, std::string>> op,
                                                                  std::chrono::milliseconds limit) {
    // A write stuck behind a silent server must not outlast the silence limit either.
    const auto deadline = serving_ ? std::min(Clock::now() + limit, silent_at()) : Clock::now() + limit;
    auto result = co_await await_bounded(std::move(op), deadline);
    if (result.end == WaitEnd::Deadline) {
      link_->abort();
      co_return std::unexpected("timed out after " + std::to_string(limit.count()) + " ms");
    }
    if (!result.value) co_return std::unexpected(std::string("write failed"));
    co_return std::move(*result.value);
  }

  // True when the shutdown signal moved during the wait: the task ends.
  net::awaitable<bool> wait_before_retry() {
    co_return co_await rt::select_biased(t_.shutdown, live_.connect_at(Clock::now() + t_.timings.reconnect_delay)) == 0;
  }

  void drop_link() {
    if (!link_) return;
    link_->abort();
    link_.reset();
  }

  // Reads the connection's frames until it ends. A binary frame is handled here, completely, before
  // the next one is taken off the connection (its records wait for room in their channels); frames
  // follow one another without waking anyone else, and the session's tasks take their records in
  // batches. Every other frame goes to the serve loop, and so does the news of a gone receiver.
  // The reader's end closes `done`.
  net::awaitable<void> read_frames(std::shared_ptr<WsLink> link, rt::Sender<ReaderNote> notes, rt::Sender<int> done) {
    (void)done;  // held for its closing only
    for (;;) {
      auto read = link->read();
      WsFrame frame = co_await std::move(read);
      if (frame.kind == WsFrame::Kind::Binary) {
        const Handled handled = co_await handle_binary(frame.data);
        last_handled_ = Clock::now();
        if (handled == Handled::Go) {
          // The serve loop sleeps until its own next wake-up: a gap that opened, or a refusal that
          // set the time to ask again, must wake it by its own time, not at the next ping.
          const auto gap_at = intake_.guard().deadline();
          const auto ask_at = live_.ask_again_at();
          if ((gap_at && gap_at != gap_told_) || (ask_at && ask_at != ask_told_)) {
            gap_told_ = gap_at;
            ask_told_ = ask_at;
            ReaderNote note{.frame = {}, .receiver_gone = false, .resync = Resync::None, .gap = true};
            if (!co_await notes.async_send(std::move(note))) co_return;
          }
          continue;
        }
        const Resync resync =
            handled == Handled::Gap ? Resync::Gap : handled == Handled::Refused ? Resync::Refused : Resync::None;
        ReaderNote note{.frame = {}, .receiver_gone = handled == Handled::ReceiverGone, .resync = resync};
        (void)co_await notes.async_send(std::move(note));
        co_return;
      }
      const bool last = frame.kind == WsFrame::Kind::Closed || frame.kind == WsFrame::Kind::Error;
      ReaderNote note{.frame = std::move(frame), .receiver_gone = false};
      auto sent = co_await notes.async_send(std::move(note));
      if (!sent || last) co_return;
    }
  }

  // The connected session, with its frame reader beside it. The reader works on this feed's state,
  // so it has ended before the session's end is handled: closing the socket ends its read, and a
  // reader waiting to pass a note on is refused.
  net::awaitable<SessionEnd> serve() {
    auto [notes_tx, notes] = rt::channel<ReaderNote>(1);
    auto [done_tx, done] = rt::channel<int>(1);
    auto reader = read_frames(link_, std::move(notes_tx), std::move(done_tx));
    auto ignore = [](std::exception_ptr) {};
    net::co_spawn(co_await net::this_coro::executor, std::move(reader), std::move(ignore));
    const SessionEnd end = co_await serve_notes(notes);
    link_->abort();
    notes.close();
    (void)co_await done.recv();  // nothing comes: the channel closes as the reader ends
    co_return end;
  }

  // Shutdown first, then depth commands, then what the reader passes on, then the clock, which
  // pings the server and notices its silence.
  net::awaitable<SessionEnd> serve_notes(rt::Receiver<ReaderNote>& notes) {
    serving_ = true;
    struct Served {
      bool& flag;
      ~Served() { flag = false; }
    } served{serving_};
    last_handled_ = Clock::now();
    auto next_ping = Clock::now() + t_.timings.ping_interval;

    for (;;) {
      auto wake = std::min(next_ping, silent_at());
      if (const auto gap_at = intake_.guard().deadline()) wake = std::min(wake, *gap_at);
      if (const auto book_at = live_.book_due_by()) wake = std::min(wake, *book_at);
      if (const auto ask_at = live_.ask_again_at()) wake = std::min(wake, *ask_at);
      std::size_t which = 0;
      if (commands_open_) {
        which = co_await rt::select_biased(t_.shutdown, t_.commands, notes, wake);
      } else {
        // A closed command channel stays ready for ever; watching it would turn this loop into a spin.
        which = co_await rt::select_biased(t_.shutdown, notes, wake);
        if (which > 0) ++which;
      }
      if (which == 3) {
        if (intake_.guard().lost(Clock::now())) co_return resynchronise(Resync::Gap);
        if (const auto due = live_.book_due_by(); due && Clock::now() >= *due) co_return resynchronise(Resync::NoBook);
        if (const auto ask_at = live_.ask_again_at(); ask_at && Clock::now() >= *ask_at) {
          live_.asked();
          std::string subscription = subscribe_text(t_.l1_mode ? "subscribe_l1" : "subscribe", t_.symbol);
          auto asked = co_await write(std::move(subscription));
          if (!asked) log_->warn("L2 WS subscribe send failed: {}", asked.error());
          log_->info("L2 WS: asking again for {}", t_.symbol);
          continue;
        }
        if (Clock::now() >= silent_at()) {
          log_->warn("L2 WS: nothing from the server for {} ms, giving up the connection",
                     t_.timings.silence_limit.count());
          co_return SessionEnd::Lost;
        }
        if (Clock::now() >= next_ping) {
          next_ping = Clock::now() + t_.timings.ping_interval;
          auto ping = link_->send_ping();
          if (auto sent = co_await finish_bounded(std::move(ping), t_.timings.write_timeout); !sent)
            log_->debug("L2 WS: ping not sent: {}", sent.error());
        }
        continue;
      }
      if (which == 0) {
        // A gone sender can never say true any more: its owner is gone, and so is the reason to go on.
        const bool stop = t_.shutdown.borrow_and_update() || t_.shutdown.is_closed();
        if (!stop) continue;
        log_->info("L2 WS task: shutdown signal for {}, closing", t_.symbol);
        co_await close_link();
        t_.connected->store(false);
        co_return SessionEnd::TaskEnds;
      }
      if (which == 1) {
        co_await take_command();
        continue;
      }
      auto note = notes.try_recv();
      if (!note) co_return SessionEnd::Lost;  // the reader is gone: nothing more will arrive
      if (note->resync != Resync::None) co_return resynchronise(note->resync);
      if (note->gap) continue;  // the clock now includes the gap's deadline
      if (note->receiver_gone) {
        // The session that read the trades is going or gone. Only this connection ends: the task
        // stays for its shutdown signal, which a session being torn down is about to give, and
        // otherwise connects again after the usual pause.
        log_->debug("Receiver dropped, closing WS");
        co_await close_link();
        co_return SessionEnd::Lost;
      }
      struct Handled {
        Clock::time_point& at;
        ~Handled() { at = Clock::now(); }
      } handled{last_handled_};
      switch (note->frame.kind) {
        case WsFrame::Kind::Text:
          co_await handle_text(note->frame.data);
          break;
        case WsFrame::Kind::Binary:
          break;  // handled by the reader
        case WsFrame::Kind::Closed:
          // A close whose code says no, before the connection's first data, turns the
          // subscription away: shown, and asked again no sooner than after a refusal in words.
          if (!live_.live() && ws_close_refuses(note->frame.close_code))
            live_.refused("Market data server refused the subscription: " +
                          closed_with(note->frame.close_code, note->frame.data));
          co_return SessionEnd::Lost;
        case WsFrame::Kind::Error:
          log_->error("L2 WS error: {}", text::clean_peer_text(note->frame.data));
          co_return SessionEnd::Lost;
      }
    }
  }

  net::awaitable<void> take_command() {
    auto command = t_.commands.try_recv();
    if (command) {
      depth_ = clamp_depth(command->depth);
      co_await send_depth(*depth_);
    } else if (command.error() == rt::RecvError::Closed) {
      log_->debug("L2 WS: command channel closed for {}", t_.symbol);
      commands_open_ = false;
    }
  }

  net::awaitable<void> send_depth(std::int32_t depth) {
    std::string text = set_depth_text(depth, t_.symbol);
    auto sent = co_await write(std::move(text));
    if (sent) {
      log_->debug("L2 WS: sent set_depth {} for {}", depth, t_.symbol);
    } else {
      log_->warn("L2 WS: failed to send set_depth: {}", sent.error());
    }
  }

  static bool names_error(const nlohmann::json& status) {
    const auto text_of = [&](const char* key) -> std::string {
      const auto it = status.find(key);
      return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!text_of("error").empty() || !text_of("reason").empty()) return true;
    const std::string state = text_of("state");
    return state == "error" || state == "refused" || state == "rejected";
  }

  net::awaitable<void> handle_text(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) co_return;  // a text that is not JSON is dropped without a word
    const std::string* type = nullptr;
    if (json.is_object()) {
      const auto it = json.find("type");
      if (it != json.end() && it->is_string()) type = it->get_ptr<const std::string*>();
    }
    if (type && *type == "Ping") {
      (void)co_await write(pong_text());
    } else if (type && *type == "Status") {
      log_->debug("L2 WS status message: {}", text::clean_peer_text(text));
      // A status that names an error is the server's word on the subscription, taken as a status
      // in a binary message is: before any data its refusal, on live data the end of its service
      // (shown, and the data not live). Any other (an acknowledgement, "state":"ok") is the
      // server's news, logged only.
      if (names_error(json)) {
        const L2Payload status = DepthStatusMessage{t_.symbol, refusal_reason(text)};
        (void)answers_subscription(status, live_, true);
      }
    } else {
      log_->debug("L2 WS unknown text message: {}", text::clean_peer_text(text));
    }
  }

  // A binary frame: decoded, put in order by its number, screened, and its records (with those of
  // the messages it released) sent, at once when there is room and waiting for room otherwise.
  net::awaitable<Handled> handle_binary(const std::string& bytes) {
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    FeedIntake::Taken taken = intake_.take(data, "msgpack L2 message", live_);
    for (L2Envelope& due : taken.due) {
      const bool answers = intake_.answers(due.payload);
      DispatchResult result = DispatchResult::Delivered;
      if (const auto done = dispatch_at_once(due.payload, t_.senders, intake_.market())) {
        result = *done;
      } else {
        dispatching_ = true;
        struct Dispatching {
          bool& flag;
          ~Dispatching() { flag = false; }
        } dispatching{dispatching_};
        auto dispatch = dispatch_l2_message(std::move(due.payload), t_.senders, intake_.market());
        result = co_await std::move(dispatch);
      }
      if (result == DispatchResult::ReceiverGone) co_return Handled::ReceiverGone;
      intake_.handed(answers, result, live_);
    }
    if (taken.verdict == FeedIntake::Verdict::Gap) co_return Handled::Gap;
    if (taken.verdict == FeedIntake::Verdict::Refused) co_return Handled::Refused;
    co_return Handled::Go;
  }

  // The book of this connection can no longer be trusted: the session is told at once (the link is
  // not live, resynchronising), and the connection gives way to a new one, whose subscription brings
  // a fresh book; the link stays so until that book has come.
  SessionEnd resynchronise(Resync why) {
    if (why == Resync::Gap && !intake_.guard().started()) {
      log_->warn("L2 WS: the book of {} did not start with the connection's snapshot; fetching a fresh book", t_.symbol);
    } else if (why == Resync::Gap) {
      const auto first = intake_.guard().first_held();
      log_->warn("L2 seq gap for {}: a gap in the numbering stayed open (last={}, next held={}); fetching a fresh book",
                 t_.symbol, intake_.guard().last(), first ? std::to_string(*first) : std::string("none"));
    } else if (why == Resync::NoBook) {
      log_->warn("L2 WS: no fresh book for {} within {} ms of the subscription; fetching it again", t_.symbol,
                 t_.timings.book_wait.count());
    } else {
      log_->warn("L2 WS: a refused message leaves the book of {} incomplete; fetching a fresh book", t_.symbol);
    }
    live_.resynchronising();
    return SessionEnd::Resync;
  }

  WsFeedTask t_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<WsLink> link_;
  bool commands_open_ = true;
  FeedIntake intake_;
  ResyncPacer resync_pacer_;
  std::optional<Clock::time_point> gap_told_;  // the gap deadline the serve loop was last told of
  std::optional<Clock::time_point> ask_told_;  // the time to ask again it was last told of
  std::string connect_error_;  // why the last connect failed
  std::optional<std::int32_t> depth_;  // the last depth asked for, kept across connections
  bool serving_ = false;               // a subscribed connection is being served
  bool dispatching_ = false;           // the reader is handing a frame's records to the session
  Clock::time_point last_handled_{};   // the end of the last frame's handling
  std::shared_ptr<std::atomic<bool>> connected_;  // the task's flag, kept alive for live_
  FeedLiveness live_;
};

net::awaitable<void> run_ws_feed(WsFeedTask task) {
  WsFeed feed(std::move(task));
  co_await feed.run();
}

}  // namespace

net::awaitable<void> run_ws_l2(WsFeedTask task) {
  // The connection's reads and writes run in coroutines beside this one; one strand keeps them from
  // running at the same time whatever executor the caller is on. A task of the runtime is on a
  // strand of the io_context already, which is used as it is: a strand wrapped around another
  // executor is shared on the heap and counted on every copy, and every operation copies it.
  using IoStrand = net::strand<net::io_context::executor_type>;
  const net::any_io_executor ex = co_await net::this_coro::executor;
  auto body = run_ws_feed(std::move(task));
  if (ex.target<IoStrand>()) {
    co_await std::move(body);
  } else if (const auto* io = ex.target<net::io_context::executor_type>()) {
    co_await net::co_spawn(net::make_strand(*io), std::move(body), net::use_awaitable);
  } else {
    co_await net::co_spawn(net::make_strand(ex), std::move(body), net::use_awaitable);
  }
}

std::string ws_url_with_api_key(std::string_view url, const std::optional<std::string>& api_key) {
  std::string out(url);
  if (!api_key) return out;
  out += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  return out + text::query_value(*api_key);
}

FeedHandle start_ws_l2(net::any_io_executor ex, std::string url, std::string symbol, std::optional<std::string> api_key,
                       bool luld_enabled, bool l1_mode, ShutdownSignal shutdown, WsFeedTimings timings) {
  auto set = make_feed_channel_set();
  // The key travels in the URL, but log lines show the URL with the key hidden.
  std::string shown = ws_url_with_api_key(url, api_key ? std::optional<std::string>("***") : std::nullopt);
  WsFeedTask task{.url = ws_url_with_api_key(url, api_key),
                  .symbol = std::move(symbol),
                  .luld_enabled = luld_enabled,
                  .l1_mode = l1_mode,
                  .senders = std::move(set.senders),
                  .connected = set.handle.connected,
                  .commands = std::move(set.commands),
                  .shutdown = std::move(shutdown),
                  .url_for_logs = std::move(shown),
                  .link = std::move(set.link),
                  .timings = timings,
                  .key_held = text::HeldSecret(api_key.value_or(""))};
  rt::spawn(std::move(ex), run_ws_l2(std::move(task)));
  return std::move(set.handle);
}

}  // namespace corvex
