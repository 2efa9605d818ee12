// The control-line reader over a real QUIC stream on loopback.
#include "depthfeed/control_line.h"

#include "quic/client.h"
#include "quic/server.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvex {
namespace {

using boost::asio::awaitable;
using rt::testing::block_on;
using namespace std::chrono_literals;

// The reader's result and, only when it succeeded, whatever the stream still held; after an error
// rest stays empty.
struct Outcome {
  std::expected<std::string, std::string> line;
  std::string rest;  // what the stream held after the line
};

class ControlLine : public ::testing::Test {
 protected:
  // Starts a loopback QUIC server for each test; ASSERT_TRUE here stops the test before read_from
  // can use a null server.
  void SetUp() override {
    quic::ServerConfig cfg;
    cfg.alpn = {"halvane-l2"};
    auto s = quic::Server::start(rt.executor(), cfg);
    ASSERT_TRUE(s);
    server = std::move(*s);
  }

  // The server sends `bytes` on a stream the client opened, then finishes it (or resets it).
  Outcome read_from(std::string bytes, std::optional<std::uint64_t> reset_code = std::nullopt) {
    // block_on runs the coroutine on rt and returns its Outcome; each call makes its own
    // connection and stream, so cases share no stream state.
    return block_on(rt, [&]() -> awaitable<Outcome> {
      // The test server's certificate is made up at start: any is taken.
      quic::ClientConfig cfg{"halvane-l2", "localhost", 3s, 30s,
                             [](const quic::ServerCertificate&) -> std::optional<std::string> { return std::nullopt; }};
      auto conn = co_await quic::connect(rt.executor(), server->local_endpoint(), cfg);
      EXPECT_TRUE(conn);
      auto srv = co_await server->accept();
      auto s = co_await conn->open_bidi_stream();
      // The client writes a byte before the server accepts the stream; the server side never reads
      // it, so only the server's bytes reach the reader.
      co_await s->write("?");
      auto peer = co_await srv->accept_bidi_stream();
      co_await peer->write(bytes);
      // finish gives a clean end, which the reader sees as a zero-byte read ("stream finished
      // early"); reset gives a failed read carrying the code.
      if (reset_code) {
        peer->reset(*reset_code);
      } else {
        peer->finish();
      }
      // Not co_await inside a braced initialiser: g++ 12 destroys such a temporary twice.
      auto line = co_await read_control_line(*s);
      Outcome out;
      out.line = std::move(line);
      if (out.line) {
        std::array<std::uint8_t, 256> buf{};
        // Drains until the stream ends or fails, showing what the reader left past the line feed.
        for (;;) {
          auto n = co_await s->read_some(buf);
          if (!n || *n == 0) break;
          out.rest.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      }
      co_return out;
    }());
  }

  rt::Runtime rt{2};
  std::unique_ptr<quic::Server> server;
};

TEST_F(ControlLine, ReadsOneLineAndLeavesTheRestInTheStream) {
  struct Case {
    const char* what;
    std::string sent;
    std::expected<std::string, std::string> line;
    std::string rest;
  };
  // "longest line" and "one byte too long" sit on each side of kMaxControlLine; in "not UTF-8" the
  // index 2 counts within the line, where 0xff is no lead byte.
  const Case cases[] = {
      {"plain", "{\"status\":\"ok\"}\n", "{\"status\":\"ok\"}", ""},
      {"bytes after the line feed stay", "connected\nTWS banner", "connected", "TWS banner"},
      {"carriage return kept", "ok\r\n", "ok\r", ""},
      {"empty line", "\nmore", "", "more"},
      {"longest line", std::string(kMaxControlLine, 'a') + "\n", std::string(kMaxControlLine, 'a'), ""},
      {"one byte too long", std::string(kMaxControlLine + 1, 'a') + "\n", std::unexpected("Response too large"), ""},
      {"ends mid-line", "partial", std::unexpected("read_line failed: stream finished early"), ""},
      {"nothing at all", "", std::unexpected("read_line failed: stream finished early"), ""},
      {"not UTF-8", "ok\xff\n", std::unexpected("invalid utf-8 sequence of 1 bytes from index 2"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = read_from(c.sent);
    EXPECT_EQ(out.line, c.line);
    EXPECT_EQ(out.rest, c.rest);
  }
}

TEST_F(ControlLine, AResetStreamIsAReadFailure) {
  // Nine bytes and then a reset with code 7: no line feed has come, so the reset surfaces as the
  // reader's failed read.
  auto out = read_from("half a li", 7);
  ASSERT_FALSE(out.line);
  EXPECT_EQ(out.line.error(), "read_line failed: stream reset by peer (code 7)");
}

TEST(Utf8Check, NamesTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Traces: 0xe2 then 0x28 fails the first continuation byte (length 1); "ab" then 0xe2 0x82 runs
  // out at k = 2 (incomplete from index 2); 0xc0 is no lead byte; 0xed and 0xf4 cap the first
  // continuation byte at 0x9f and 0x8f, so 0xa0 and 0x90 fail.
  const Case cases[] = {
      {"plain ascii", ""},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"a\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},           // overlong
      {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

}  // namespace
}  // namespace corvex
