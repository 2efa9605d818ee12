#include "bench/paced_feed_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/server.h"
#include "testing/feed_msgpack.h"
#include "testing/ws_server_frame.h"

namespace corvex::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Exactly n bytes, or false at the end of the stream.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A server frame: final, unmasked, with the shortest length form.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload) {
  corvex::testing::append_ws_server_frame(out, static_cast<std::uint8_t>(0x80 | opcode), payload);
}

// The upgrade: reads the request, answers 101 with the key's accept value. Returns the request
// target, or nothing when the request is unusable.
std::optional<std::string> accept_upgrade(int fd) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || request.size() > 16384) return std::nullopt;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const auto line_end = request.find("\r\n");
  const auto sp1 = request.find(' ');
  const auto sp2 = request.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos || sp2 > line_end) return std::nullopt;
  std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string low = lower(request);
  const auto at = low.find("\r\nsec-websocket-key:");
  if (at == std::string::npos) return std::nullopt;
  auto value_begin = at + std::strlen("\r\nsec-websocket-key:");
  const auto value_end = request.find("\r\n", value_begin);
  while (value_begin < value_end && request[value_begin] == ' ') ++value_begin;
  const std::string key = request.substr(value_begin, value_end - value_begin) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char encoded[64];
  const int len = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(len)) + "\r\n\r\n";
  if (!send_all(fd, answer)) return std::nullopt;
  return target;
}

// The schedule of one connection: how many rows are due now. Rows due go out together, at most
// every half millisecond; a reader that does not keep up makes the writes wait, and the schedule
// is not caught up beyond a second's worth of rows. A connection that is not the one fed waits.
class Pacer {
 public:
  Pacer(PacedFeedControl& control, int index) : control_(control), index_(index) {}

  std::uint64_t due() {
    const int only = control_.only.load();
    if (only != -1 && only != index_) return 0;
    const std::uint64_t epoch = control_.rate_epoch.load();
    if (epoch != seen_epoch_) {
      seen_epoch_ = epoch;
      rate_ = control_.rate.load();
      start_ = Clock::now();
      sent_in_epoch_ = 0;
    }
    if (rate_ == 0) return 0;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const auto due_total = static_cast<std::uint64_t>(elapsed * static_cast<double>(rate_));
    std::uint64_t due = due_total > sent_in_epoch_ ? due_total - sent_in_epoch_ : 0;
    if (due > rate_) {  // far behind: the rest of the schedule is dropped, not caught up
      sent_in_epoch_ += due - rate_;
      due = rate_;
    }
    return due;
  }
  void sent(std::uint64_t rows) { sent_in_epoch_ += rows; }
  std::uint64_t rate() const { return rate_; }

 private:
  PacedFeedControl& control_;
  int index_;
  std::uint64_t seen_epoch_ = ~0ULL;
  std::uint64_t rate_ = 0;
  Clock::time_point start_;
  std::uint64_t sent_in_epoch_ = 0;
};

// The rows of one connection: random changes to levels 1..19 of the bid side and 0..19 of the
// ask side, and a mark row on bid level 0 every 5 ms of the schedule.
class RowMaker {
 public:
  explicit RowMaker(PacedFeedControl::Connection& slot) : slot_(slot) {}

  // The next `count` rows as MessagePack messages; their marks are stamped by sent().
  void make(std::uint64_t count, std::uint64_t rate, std::vector<std::string>& out) {
    out.clear();
    // As a real server does, the connection's first data is the book's snapshot (empty here),
    // numbered 0 so that the rows numbered from 1 follow it; it is not one of the counted rows.
    if (seq_ == 0 && !opened_) {
      opened_ = true;
      out.push_back(corvex::testing::snapshot_message(0, kBenchSymbol, {}, {}));
    }
    const std::uint64_t mark_every = std::max<std::uint64_t>(1, rate / 200);
    first_mark_ = slot_.marks_sent.load() + 1;
    marks_ = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t row = slot_.rows_sent.load() + i;
      if (row % mark_every == 0 && first_mark_ + marks_ < kMaxMarks) {
        const auto mark = static_cast<std::int64_t>(first_mark_ + marks_);
        ++marks_;
        out.push_back(corvex::testing::depth_message(++seq_, kBenchSymbol, 0, 1, "bid", kMarkPrice, mark, "MARK"));
        continue;
      }
      const bool bid = rng_() & 1;
      const auto position = static_cast<std::int32_t>(bid ? 1 + rng_() % 19 : rng_() % 20);
      const double price = bid ? kMarkPrice - 0.01 * position : kMarkPrice + 0.01 * (position + 1);
      const std::int32_t operation = rng_() % 16 == 0 ? 2 : 1;  // now and then a delete
      const auto size = static_cast<std::int64_t>(100 + rng_() % 900);
      static const char* const venues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEXG"};
      out.push_back(corvex::testing::depth_message(++seq_, kBenchSymbol, position, operation, bid ? "bid" : "ask",
                                                   price, size, venues[rng_() % 5]));
    }
  }
  // The marks of the last make() leave now.
  void stamp_marks() {
    const std::int64_t stamp = now_ns();
    for (std::uint64_t m = 0; m < marks_; ++m) slot_.mark_sent_ns[first_mark_ + m].store(stamp);
    slot_.marks_sent.fetch_add(marks_);
  }
  void sent(std::uint64_t rows) { slot_.rows_sent.fetch_add(rows); }

 private:
  PacedFeedControl::Connection& slot_;
  std::mt19937 rng_{12345};
  std::uint64_t seq_ = 0;
  bool opened_ = false;
  std::uint64_t first_mark_ = 0;
  std::uint64_t marks_ = 0;
};

class Connection {
 public:
  Connection(int fd, PacedFeedControl& control, int index)
      : fd_(fd), control_(control), index_(index), slot_(control.connections[index]) {}

  // The client's frames: a subscription starts the stream, pings are answered, a close ends it.
  void read_loop() {
    for (;;) {
      unsigned char head[2];
      if (!read_exact(fd_, reinterpret_cast<char*>(head), 2)) break;
      const std::uint8_t opcode = head[0] & 0x0F;
      std::uint64_t n = head[1] & 0x7F;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        const std::size_t bytes = n == 126 ? 2 : 8;
        if (!read_exact(fd_, reinterpret_cast<char*>(ext), bytes)) break;
        n = 0;
        for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | ext[i];
      }
      unsigned char mask[4] = {0, 0, 0, 0};
      if ((head[1] & 0x80) && !read_exact(fd_, reinterpret_cast<char*>(mask), 4)) break;
      if (n > (1u << 20)) break;
      std::string payload(n, '\0');
      if (n > 0 && !read_exact(fd_, payload.data(), n)) break;
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      if (opcode == 0x1 && payload.find("\"subscribe\"") != std::string::npos) {
        slot_.subscribed.store(true);
      } else if (opcode == 0x9) {
        std::string pong;
        append_frame(pong, 0xA, payload);
        write(pong);
      } else if (opcode == 0x8) {
        std::string close;
        append_frame(close, 0x8, {});
        write(close);
        break;
      }
    }
    closed_.store(true);
  }

  // The paced stream, in binary frames.
  void write_loop() {
    Pacer pacer(control_, index_);
    RowMaker rows(slot_);
    std::vector<std::string> messages;
    std::string out;
    while (!control_.stop.load() && !closed_.load()) {
      if (!slot_.subscribed.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::uint64_t due = pacer.due();
      while (due > 0) {
        const std::uint64_t chunk = std::min<std::uint64_t>(due, 512);
        rows.make(chunk, pacer.rate(), messages);
        out.clear();
        for (const auto& m : messages) append_frame(out, 0x2, m);
        rows.stamp_marks();
        if (!write(out)) {
          closed_.store(true);
          return;
        }
        rows.sent(chunk);
        pacer.sent(chunk);
        due -= chunk;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  void close() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

 private:
  bool write(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    return send_all(fd_, bytes);
  }

  int fd_;
  PacedFeedControl& control_;
  int index_;
  PacedFeedControl::Connection& slot_;
  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};
};


// ---- QUIC: the control stream's lines, then rows in datagrams or one unidirectional stream each ----

namespace net = boost::asio;

// The authentication is answered, the subscription starts the stream; later lines (the depth)
// are read and passed over.
net::awaitable<void> read_control(quic::Stream& control, PacedFeedControl::Connection& slot) {
  std::string pending;
  std::uint8_t buf[1024];
  for (;;) {
    auto n = co_await control.read_some(buf);
    if (!n || *n == 0) co_return;
    pending.append(reinterpret_cast<const char*>(buf), *n);
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find("\"action\":\"auth\"") != std::string::npos) {
        if (!co_await control.write(std::string_view("{\"status\":\"ok\"}\n"))) co_return;
      } else if (line.find("\"action\":\"subscribe\"") != std::string::npos) {
        slot.subscribed.store(true);
      }
    }
  }
}

// A row on a stream of its own, as the feed protocol has it. Writes go out at the executor's next
// turn, so the streams of one tick leave packed several to a packet, as a real server's would.
net::awaitable<void> send_on_stream(quic::Connection conn, const std::string& message) {
  auto stream = co_await conn.open_uni_stream();
  if (!stream) co_return;
  std::string bytes(4, '\0');
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  bytes += message;
  (void)co_await stream->write(std::string_view(bytes));
  (void)stream->finish();
}

net::awaitable<void> serve_quic_connection(quic::Connection conn, PacedFeedControl& control) {
  const int index = control.quic_streams.load() ? kQuicStreams : kQuicDatagrams;
  auto& slot = control.connections[index];
  auto control_stream = co_await conn.accept_bidi_stream();
  if (!control_stream) co_return;
  auto ex = co_await net::this_coro::executor;
  auto reading = std::make_shared<quic::Stream>(std::move(*control_stream));
  net::co_spawn(ex, [reading, &slot]() -> net::awaitable<void> { co_await read_control(*reading, slot); },
                net::detached);
  Pacer pacer(control, index);
  RowMaker rows(slot);
  const std::uint64_t dropped_before = slot.dropped_unsent.load();
  std::vector<std::string> messages;
  std::vector<std::span<const std::uint8_t>> batch;
  net::steady_timer tick(ex);
  const bool mixed = index == kQuicStreams && control.quic_mixed.load();
  bool datagram_tick = index == kQuicDatagrams;
  while (!control.stop.load() && !conn.is_closed()) {
    std::uint64_t due = slot.subscribed.load() ? pacer.due() : 0;
    if (mixed && due > 0) datagram_tick = !datagram_tick;
    while (due > 0 && !conn.is_closed()) {
      const std::uint64_t chunk = std::min<std::uint64_t>(due, 512);
      rows.make(chunk, pacer.rate(), messages);
      rows.stamp_marks();
      if (datagram_tick) {
        // Queued together, so the rows of one tick leave packed as a real server's would.
        batch.clear();
        for (const auto& m : messages) batch.emplace_back(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
        (void)conn.send_datagrams(batch);
      } else {
        for (const auto& m : messages) co_await send_on_stream(conn, m);
      }
      rows.sent(chunk);
      pacer.sent(chunk);
      due -= chunk;
    }
    // Counted over the slot's connections: the benchmark takes differences across a window.
    slot.dropped_unsent.store(dropped_before + conn.datagram_counts().dropped_unsent);
    tick.expires_after(std::chrono::microseconds(500));
    co_await tick.async_wait(net::use_awaitable);
  }
}

net::awaitable<void> accept_quic(quic::Server& server, PacedFeedControl& control) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    net::co_spawn(ex, serve_quic_connection(std::move(*conn), control), net::detached);
  }
}

}  // namespace

void run_paced_feed_server(PacedFeedControl& control) {
  net::io_context quic_io;
  auto work = net::make_work_guard(quic_io);
  quic::ServerConfig quic_config;
  quic_config.alpn = {"halvane-l2"};
  auto quic_server = quic::Server::start(quic_io.get_executor(), quic_config);
  std::thread quic_thread;
  if (quic_server) {
    control.quic_port.store((*quic_server)->local_endpoint().port());
    net::co_spawn(quic_io, accept_quic(**quic_server, control), net::detached);
    quic_thread = std::thread([&] { quic_io.run(); });
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) return;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  control.port.store(ntohs(addr.sin_port));

  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::thread> threads;
  while (!control.stop.load()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto target = accept_upgrade(fd);
    if (!target) {
      ::close(fd);
      continue;
    }
    const int index = target->starts_with("/api/ws/l2") ? kWsSession : kWsReference;
    auto& conn = connections.emplace_back(std::make_unique<Connection>(fd, control, index));
    Connection* c = conn.get();
    threads.emplace_back([c] { c->read_loop(); });
    threads.emplace_back([c] { c->write_loop(); });
  }
  for (auto& c : connections) c->close();
  for (auto& t : threads) t.join();
  ::close(listener);
  if (quic_server) {
    net::post(quic_io, [&] { (*quic_server)->close(); });
    work.reset();
    quic_io.stop();
    quic_thread.join();
  }
}

}  // namespace corvex::bench
