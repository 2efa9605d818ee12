/*
 * Runs a QUIC feed server on its own io_context thread, so tests on other threads can script it
 * and inspect it. The accept loop records each connection's server name and signature schemes,
 * then spawns a control-stream reader and a close watcher. The reader treats the first line as
 * authentication and answers every later line with the responder's messages, or with
 * answer_to_subscription's when no responder is set. Those messages go out as datagrams or as
 * length-prefixed streams. What tests read or script sits under one mutex, and each change
 * notifies the condition variable that wait_until waits on. peers and stream_queues are touched
 * only on the server thread, so pushes and closes are posted there.
 */
#include "testing/fake_quic_feed_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "testing/fake_wait.h"
#include "testing/feed_msgpack.h"

namespace corvex::testing {

namespace net = boost::asio;
using net::awaitable;

namespace {

// Puts the size in front of the message as 4 big-endian bytes, so a 300-byte message is preceded
// by 00 00 01 2C.
std::string length_prefixed(const std::string& message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + message;
}

// Views the string's bytes without copying them, so the view is valid only while the string lives
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One message on a stream already open.
awaitable<void> write_stream(quic::Connection conn, quic::Stream stream, std::string bytes, bool finish) {
  // Empty bytes skip the write, so push_stream_bytes with an empty string opens a stream that
  // carries nothing.
  if (!bytes.empty()) {
    auto written = co_await stream.write(bytes_of(bytes));
    // A failed write ends here, and the stream is neither finished nor waited on.
    if (!written) co_return;
  }
  if (finish) {
    (void)stream.finish();
  } else {
    // Left open: the client waits for the rest, which never comes while the connection lives.
    (void)co_await conn.closed();
  }
}

// The streams of one connection not yet opened, in the order they were pushed.
struct StreamQueue {
  std::deque<std::pair<std::string, bool>> waiting;  // bytes, and whether the stream is finished after them
  bool opening = false;                              // a coroutine opens them
};

}  // namespace

// Owns the io_context, its thread and the server; its coroutines and the calls posted by the outer
// class all run on that one thread.
class FakeQuicFeedServer::Impl {
 public:
  // The server is started and the accept loop spawned before the thread runs the context, so a
  // failed start throws before any thread exists.
  explicit Impl(Options options) {
    quic::ServerConfig config;
    config.alpn = options.alpn;
    config.certificate = options.certificate;
    config.port = options.port;
    api_key = options.api_key;
    auto started = quic::Server::start(ioc.get_executor(), std::move(config));
    if (!started) throw std::runtime_error("fake QUIC feed server: " + started.error().message);
    server = std::move(*started);
    spawn(accept_loop());
    thread = std::thread([this] { ioc.run(); });
  }

  // The close runs on the server thread, and the wait for it lasts at most five seconds; then the
  // work guard is released, the context stopped and the thread joined.
  ~Impl() {
    std::promise<void> closed;
    net::post(ioc, [&] {
      server->close();
      closed.set_value();
    });
    closed.get_future().wait_for(std::chrono::seconds(5));
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  // Wakes every wait_until caller so it rechecks its condition; called after each change to
  // recorded state.
  void changed() { cv.notify_all(); }

  // The completion handler discards any exception, so a coroutine that throws just ends.
  void spawn(awaitable<void> a) {
    net::co_spawn(ioc, std::move(a), [](std::exception_ptr) {});
  }

  // `fn` gets the index of the newest connection.
  template <class F>
  void on_newest(F fn) {
    // Runs on the server thread, where peers may be read; with no connection yet the call is
    // dropped, so a push before any client connects sends nothing.
    net::post(ioc, [this, fn = std::move(fn)]() mutable {
      if (!peers.empty()) fn(peers.size() - 1);
    });
  }

  // A datagram carries the bare message, and its send result is ignored; a stream carries the
  // length-prefixed message and is finished after it.
  void send(std::size_t peer, std::string message, Carrier carrier) {
    if (carrier == Carrier::Datagram) {
      (void)peers[peer].send_datagram(bytes_of(message));
    } else {
      send_stream(peer, length_prefixed(message), true);
    }
  }

  // A server numbering its messages opens their streams in that order. Opened each by a coroutine
  // of its own, the ones waiting for the client's stream credit would take it in any order.
  void send_stream(std::size_t peer, std::string bytes, bool finish) {
    // Only one open_streams coroutine drains a queue at a time, so streams open in the order they
    // were pushed.
    StreamQueue& queue = *stream_queues[peer];
    queue.waiting.emplace_back(std::move(bytes), finish);
    if (!queue.opening) {
      queue.opening = true;
      spawn(open_streams(peers[peer], stream_queues[peer]));
    }
  }

  // The front entry is taken only after its stream opens, so messages pushed while open_uni_stream
  // waits for credit join the same queue. Each write gets its own coroutine, so a stream left open
  // does not hold up the next.
  awaitable<void> open_streams(quic::Connection conn, std::shared_ptr<StreamQueue> queue) {
    while (!queue->waiting.empty()) {
      auto stream = co_await conn.open_uni_stream();
      auto [bytes, finish] = std::move(queue->waiting.front());
      queue->waiting.pop_front();
      if (!stream) {
        queue->waiting.clear();  // the connection is gone, and so is whatever waited for it
        break;
      }
      spawn(write_stream(conn, std::move(*stream), std::move(bytes), finish));
    }
    // Cleared once the queue is empty, so the next send_stream spawns a new opener.
    queue->opening = false;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      // A failed accept, as after the server closes, ends the loop.
      auto accepted = co_await server->accept();
      if (!accepted) co_return;
      quic::Connection conn = std::move(*accepted);
      // The index is the position in names, schemes, peers and stream_queues, which all grow
      // together here; it is the connection number that the responder and close_info use.
      int index = 0;
      {
        std::lock_guard lock(mutex);
        index = static_cast<int>(names.size());
        names.push_back(conn.requested_server_name());
        schemes.push_back(conn.client_signature_schemes());
      }
      // peers and stream_queues are appended outside the lock because only the server thread uses
      // them.
      peers.push_back(conn);
      stream_queues.push_back(std::make_shared<StreamQueue>());
      changed();
      spawn(serve_control(index, conn));
      spawn(watch_close(index, conn));
    }
  }

  awaitable<void> watch_close(int index, quic::Connection conn) {
    // closes is keyed by connection index, so close_info returns nothing until this coroutine has
    // stored the result.
    quic::CloseInfo info = co_await conn.closed();
    {
      std::lock_guard lock(mutex);
      closes[index] = std::move(info);
    }
    changed();
  }

  // Splits the control stream into lines; the first one is the authentication.
  awaitable<void> serve_control(int index, quic::Connection conn) {
    // Only the first bidirectional stream the client opens is served as the control stream.
    auto control = co_await conn.accept_bidi_stream();
    if (!control) co_return;
    std::string pending;
    bool authenticated = false;
    bool refused = false;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto got = co_await control->read_some(buffer);
      // A read error or end of stream stops serving; a trailing part without a line feed stays in
      // pending and is never logged.
      if (!got || *got == 0) co_return;
      pending.append(reinterpret_cast<const char*>(buffer.data()), *got);
      // Each complete line is cut from pending together with its line feed: a read of "a\nb" logs
      // "a" and keeps "b" for the next read.
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        Responder respond;
        Carrier carrier = Carrier::Datagram;
        std::optional<std::string> reply;
        bool close_after = false;  // the authentication was refused, and the connection ends with it
        {
          std::lock_guard lock(mutex);
          line_log.emplace_back(index, line);
          if (!authenticated) {
            // With api_key set, a first line without that key gets the fixed error reply whatever
            // auth_silent and auth_reply say.
            if (api_key && !key_accepted(line)) {
              reply = R"({"status":"error","message":"invalid api_key"})";
            } else if (!auth_silent) {
              reply = auth_reply;
            }
            // A reply is a refusal when it lacks "ok" in quotes: {"status":"error"} under
            // ReplyThenClose is sent and then closed, and under CloseOnly is dropped and only
            // closed. An unanswered authentication never closes.
            close_after = refusal_end != RefusalEnd::KeepOpen && reply && reply->find("\"ok\"") == std::string::npos;
            if (close_after && refusal_end == RefusalEnd::CloseOnly) reply.reset();
          } else if (refused) {
            // After a refused key, later lines are still logged but get no messages.
            continue;
          } else {
            respond = responder;
            carrier = responder_carrier;
          }
        }
        changed();
        if (!authenticated) {
          authenticated = true;
          // api_key is set only at start, so it is read here without the lock.
          refused = api_key && !key_accepted(line);
          if (reply) {
            const std::string answer = *reply + "\n";
            (void)co_await control->write(answer);
          }
          if (close_after) {
            // Code 1 and "unauthorized" are the close that RefusalEnd promises.
            conn.close(1, "unauthorized");
            co_return;
          }
          continue;
        }
        // The responder copy taken under the lock is called without it, so it can call the
        // server's locking accessors. Every message it returns goes to this same connection.
        for (auto& message : respond ? respond(index, line) : answer_to_subscription(line))
          send(static_cast<std::size_t>(index), std::move(message), carrier);
      }
    }
  }

  bool key_accepted(const std::string& line) const {
    // The third argument stops parse errors from throwing, so a non-JSON line is just not
    // accepted. {"api_key":"k"} matches key "k", while {"api_key":5} does not.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) return false;
    const auto it = json.find("api_key");
    return it != json.end() && it->is_string() && it->get<std::string>() == *api_key;
  }

  net::io_context ioc;
  // Keeps run() from returning while no work is queued, such as before the first client; released
  // in the destructor.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<quic::Server> server;
  std::thread thread;
  std::vector<quic::Connection> peers;  // server thread only
  std::vector<std::shared_ptr<StreamQueue>> stream_queues;  // one per peer; server thread only

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  Responder responder;
  Carrier responder_carrier = Carrier::Datagram;
  std::string auth_reply = R"({"status":"ok"})";
  bool auth_silent = false;
  FakeQuicFeedServer::RefusalEnd refusal_end = FakeQuicFeedServer::RefusalEnd::KeepOpen;
  std::optional<std::string> api_key;  // set at start only
  // Pairs of connection index and line, in arrival order; lines and lines_of filter it.
  ConnectionTexts line_log;
  // names and schemes are indexed by connection, and their common size is the number of
  // connections.
  std::vector<std::string> names;
  std::vector<std::vector<std::uint16_t>> schemes;
  // A map, because connections close in any order and some never do.
  std::map<int, quic::CloseInfo> closes;
};

FakeQuicFeedServer::FakeQuicFeedServer() : FakeQuicFeedServer(Options{}) {}
FakeQuicFeedServer::FakeQuicFeedServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeQuicFeedServer::~FakeQuicFeedServer() = default;

// Read from the bound endpoint, so a port of 0 in Options yields the port actually chosen.
std::uint16_t FakeQuicFeedServer::port() const { return impl_->server->local_endpoint().port(); }
std::string FakeQuicFeedServer::url() const { return "quic://127.0.0.1:" + std::to_string(port()); }
std::string FakeQuicFeedServer::certificate_sha256() const { return impl_->server->certificate_sha256(); }

void FakeQuicFeedServer::set_responder(Responder responder, Carrier carrier) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
  impl_->responder_carrier = carrier;
}

void FakeQuicFeedServer::set_auth_reply(std::string line) {
  std::lock_guard lock(impl_->mutex);
  impl_->auth_reply = std::move(line);
}

void FakeQuicFeedServer::set_auth_silent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->auth_silent = silent;
}

void FakeQuicFeedServer::set_refusal_end(RefusalEnd end) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal_end = end;
}

void FakeQuicFeedServer::push(std::string message, Carrier carrier) {
  // The message goes to whichever connection is newest when the posted call runs on the server
  // thread, not when push is called.
  impl_->on_newest([this, message = std::move(message), carrier](std::size_t peer) mutable {
    impl_->send(peer, std::move(message), carrier);
  });
}

void FakeQuicFeedServer::push_stream_bytes(std::string bytes, bool finish) {
  impl_->on_newest([this, bytes = std::move(bytes), finish](std::size_t peer) mutable {
    // The bytes are written as given, with no length added, so tests can send wrong lengths or cut
    // messages.
    impl_->send_stream(peer, std::move(bytes), finish);
  });
}

void FakeQuicFeedServer::close_connection(std::uint64_t code, std::string reason) {
  impl_->on_newest(
      [this, code, reason = std::move(reason)](std::size_t peer) { impl_->peers[peer].close(code, reason); });
}

void FakeQuicFeedServer::set_silent(bool silent) {
  // Posted, because the server is used only on its own thread.
  net::post(impl_->ioc, [this, silent] { impl_->server->set_silent(silent); });
}

std::vector<std::string> FakeQuicFeedServer::lines() const {
  std::lock_guard lock(impl_->mutex);
  return texts_of(impl_->line_log);
}

std::vector<std::string> FakeQuicFeedServer::lines_of(int connection) const {
  std::lock_guard lock(impl_->mutex);
  return texts_of(impl_->line_log, connection);
}

int FakeQuicFeedServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->names.size());
}

std::size_t FakeQuicFeedServer::attempts() const { return impl_->server->connection_attempts(); }

std::string FakeQuicFeedServer::server_name(int connection) const {
  std::lock_guard lock(impl_->mutex);
  // at() throws std::out_of_range for a connection not yet accepted.
  return impl_->names.at(static_cast<std::size_t>(connection));
}

std::vector<std::uint16_t> FakeQuicFeedServer::signature_schemes(int connection) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->schemes.at(static_cast<std::size_t>(connection));
}

std::optional<quic::CloseInfo> FakeQuicFeedServer::close_info(int connection) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->closes.find(connection);
  if (it == impl_->closes.end()) return std::nullopt;
  return it->second;
}

bool FakeQuicFeedServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  // changed() notifies the condition variable after every recorded change, so done is rechecked
  // whenever a line, connection or close is added.
  return wait_for_condition(impl_->mutex, impl_->cv, done, timeout);
}

}  // namespace corvex::testing
