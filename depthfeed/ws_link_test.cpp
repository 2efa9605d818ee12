// The WebSocket link against a loopback server that writes its bytes in pieces of every size: the
// messages come out whole and in order, whether they arrive together with the opening answer,
// byte by byte, or many at once, and whatever frames lie between them (a ping, a fragmented
// message, lengths in all three forms, one larger than the link's read buffer, the close).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "depthfeed/ws_link.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/ws_server_frame.h"

namespace corvex {
namespace {

std::string frame(std::uint8_t first_byte, const std::string& payload) {
  std::string out;
  corvex::testing::append_ws_server_frame(out, first_byte, payload);
  return out;
}

// A payload that reads as frames from wherever one starts at an even offset (a two-byte frame
// holding an empty frame's bytes): a reader that lost its place in the stream would take made-up
// messages out of it.
std::string frame_lookalikes(std::size_t n) {
  std::string s;
  while (s.size() < n) s += frame(0x82, std::string("\x82\x00", 2));
  s.resize(n);
  return s;
}

// Reads the upgrade request and returns the answer to it.
std::string upgrade_answer(int fd) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("sec-websocket-key:") + std::strlen("sec-websocket-key:");
  const auto end = request.find("\r\n", at);
  std::string key = request.substr(at, end - at);
  key.erase(0, key.find_first_not_of(' '));
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char encoded[64];
  const int len = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(len)) + "\r\n\r\n";
}

// A server for one connection: it answers the upgrade and writes the answer and `stream` in the
// given pieces (the last piece size repeats), then collects what the client sends until it closes.
class PieceServer {
 public:
  PieceServer(std::string stream, std::vector<std::size_t> pieces) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, stream = std::move(stream), pieces = std::move(pieces)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const std::string bytes = upgrade_answer(fd) + stream;
      std::size_t at = 0;
      for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], bytes.size() - at);
        if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) <= 0) break;
        at += n;
      }
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~PieceServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // What the client sent after its upgrade request; complete once the client has closed.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// The payload of the first client frame of the given opcode in `bytes` (client frames are masked).
std::optional<std::string> client_frame(const std::string& bytes, std::uint8_t opcode) {
  std::size_t at = 0;
  while (at + 6 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    std::size_t len = p[1] & 0x7F, header = 6;
    if (len == 126) len = (std::size_t{p[2]} << 8) | p[3], header = 8;
    if (at + header + len > bytes.size()) return std::nullopt;
    if ((p[0] & 0x0F) == opcode) {
      std::string payload(bytes.data() + at + header, len);
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ p[header - 4 + i % 4]);
      return payload;
    }
    at += header + len;
  }
  return std::nullopt;
}

TEST(WsLinkPieces, MessagesComeOutWholeAndInOrderHoweverTheBytesArrive) {
  const std::string large = frame_lookalikes(70'000);  // larger than what the link reads at once
  const std::string medium = frame_lookalikes(300);
  const std::string stream = frame(0x82, "one") + frame(0x81, "two") + frame(0x89, "p") +  // a ping
                             frame(0x02, "thr") + frame(0x80, "ee") +                      // two fragments
                             frame(0x82, medium) + frame(0x82, large) + frame(0x82, "six") +
                             frame(0x82, "") + frame(0x88, "");  // an empty message, then the close
  const std::vector<WsFrame> expected = {
      {WsFrame::Kind::Binary, "one"}, {WsFrame::Kind::Text, "two"},    {WsFrame::Kind::Binary, "three"},
      {WsFrame::Kind::Binary, medium}, {WsFrame::Kind::Binary, large}, {WsFrame::Kind::Binary, "six"},
      {WsFrame::Kind::Binary, ""},     {WsFrame::Kind::Closed, ""},
  };
  std::mt19937 rng(7);
  std::vector<std::size_t> random_pieces;
  for (int i = 0; i < 400; ++i) random_pieces.push_back(1 + rng() % 200);
  const struct {
    const char* name;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"all at once, with the opening answer", {1 << 20}},
      {"the answer and then byte by byte", {129, 1}},
      {"pieces that end inside headers", {130, 3, 2, 5, 1, 7}},
      {"random pieces", random_pieces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceServer server(stream, c.pieces);
    rt::Runtime runtime{1};
    auto target = parse_ws_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/feed");
    ASSERT_TRUE(target);
    auto link = make_ws_link(runtime.executor(), *target);
    auto frames = rt::testing::block_on(runtime, [link, n = expected.size()]() -> boost::asio::awaitable<std::vector<WsFrame>> {
      std::vector<WsFrame> got;
      if (!co_await link->open()) co_return got;
      while (got.size() < n) {
        got.push_back(co_await link->read());
        if (got.back().kind == WsFrame::Kind::Closed || got.back().kind == WsFrame::Kind::Error) break;
      }
      link->abort();
      co_return got;
    }());
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(frames[i].kind, expected[i].kind) << i;
      EXPECT_TRUE(frames[i].data == expected[i].data) << i << ": " << frames[i].data.size() << " bytes";
    }
    EXPECT_EQ(client_frame(server.received(), 0xA), "p") << "the ping was answered";
  }
}

}  // namespace
}  // namespace corvex
