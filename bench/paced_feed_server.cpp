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

#include "testing/feed_msgpack.h"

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
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  out.append(payload);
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

class Connection {
 public:
  Connection(int fd, PacedFeedControl& control, PacedFeedControl::Connection& slot)
      : fd_(fd), control_(control), slot_(slot) {}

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

  // The paced stream. Rows due by the schedule go out together, at most every millisecond; a
  // reader that does not keep up makes the writes wait, and the schedule is not caught up beyond
  // a second's worth of rows.
  void write_loop() {
    std::mt19937 rng(12345);
    std::uint64_t seq = 0;
    std::uint64_t seen_epoch = ~0ULL;
    std::uint64_t rate = 0;
    Clock::time_point start;
    std::uint64_t sent_in_epoch = 0;
    std::string out;
    while (!control_.stop.load() && !closed_.load()) {
      if (!slot_.subscribed.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const std::uint64_t epoch = control_.rate_epoch.load();
      if (epoch != seen_epoch) {
        seen_epoch = epoch;
        rate = control_.rate.load();
        start = Clock::now();
        sent_in_epoch = 0;
      }
      if (rate == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due_total = static_cast<std::uint64_t>(elapsed * static_cast<double>(rate));
      std::uint64_t due = due_total > sent_in_epoch ? due_total - sent_in_epoch : 0;
      if (due > rate) {  // far behind: the rest of the schedule is dropped, not caught up
        sent_in_epoch += due - rate;
        due = rate;
      }
      const std::uint64_t mark_every = std::max<std::uint64_t>(1, rate / 200);  // a mark every 5 ms
      while (due > 0) {
        out.clear();
        const std::uint64_t chunk = std::min<std::uint64_t>(due, 512);
        std::int64_t marks_in_chunk = 0;
        std::uint64_t first_mark = slot_.marks_sent.load() + 1;
        for (std::uint64_t i = 0; i < chunk; ++i) {
          const std::uint64_t row = slot_.rows_sent.load() + i;
          std::string msg;
          if (row % mark_every == 0 && first_mark + marks_in_chunk < kMaxMarks) {
            const auto mark = static_cast<std::int64_t>(first_mark + marks_in_chunk);
            ++marks_in_chunk;
            msg = corvex::testing::depth_message(++seq, kBenchSymbol, 0, 1, "bid", kMarkPrice, mark, "MARK");
          } else {
            const bool bid = rng() & 1;
            const auto position = static_cast<std::int32_t>(bid ? 1 + rng() % 19 : rng() % 20);
            const double price = bid ? kMarkPrice - 0.01 * position : kMarkPrice + 0.01 * (position + 1);
            const std::int32_t operation = rng() % 16 == 0 ? 2 : 1;  // now and then a delete
            const auto size = static_cast<std::int64_t>(100 + rng() % 900);
            static const char* const venues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEXG"};
            msg = corvex::testing::depth_message(++seq, kBenchSymbol, position, operation, bid ? "bid" : "ask", price,
                                                 size, venues[rng() % 5]);
          }
          append_frame(out, 0x2, msg);
        }
        const std::int64_t stamp = now_ns();
        for (std::int64_t m = 0; m < marks_in_chunk; ++m)
          slot_.mark_sent_ns[first_mark + static_cast<std::uint64_t>(m)].store(stamp);
        slot_.marks_sent.fetch_add(static_cast<std::uint64_t>(marks_in_chunk));
        if (!write(out)) {
          closed_.store(true);
          return;
        }
        slot_.rows_sent.fetch_add(chunk);
        sent_in_epoch += chunk;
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
  PacedFeedControl::Connection& slot_;
  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void run_paced_feed_server(PacedFeedControl& control) {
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
    const int index = target->starts_with("/api/ws/l2") ? 0 : 1;
    auto& conn = connections.emplace_back(std::make_unique<Connection>(fd, control, control.connections[index]));
    Connection* c = conn.get();
    threads.emplace_back([c] { c->read_loop(); });
    threads.emplace_back([c] { c->write_loop(); });
  }
  for (auto& c : connections) c->close();
  for (auto& t : threads) t.join();
  ::close(listener);
}

}  // namespace corvex::bench
