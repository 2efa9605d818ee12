/*
 * Tests the owner look-up two ways: hand-written rows of the kernel's TCP table text go through
 * established_tcp_owner_in, and live loopback connections of this process go through
 * established_tcp_owner. The table cases show that a uid is returned only for an established row
 * whose two ends match exactly in this machine's byte order. The live cases show this process's
 * euid while a connection is open, and nothing once its end has closed or for a pair that never
 * connected.
 */
#include "depthfeed/socket_owner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace corvex {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The header has enough words to pass the column count, but it is passed over because
// "local_address" has no colon and so does not parse as an end.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row as the kernel prints it: the other columns are what a live table shows.
std::string row(std::string_view local, std::string_view remote, std::string_view state, std::string_view uid) {
  // Split on blanks, this puts the state at word 3 and the uid at word 7, the columns the parser
  // reads.
  return "   4: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  " + std::string(uid) +
         "        0 417263 1 0000000000000000 20 4 30 10 -1\n";
}

// The lines are those of a little-endian machine: each 32-bit word of an address is printed as
// the number it reads as in memory, so 127.0.0.1 shows as 0100007F.
TEST(EstablishedTcpOwner, OnlyAnEstablishedRowOfTheExactEndsNamesTheOwner) {
  // The hex words are the in-memory bytes of the address read as a little-endian number, so these
  // rows would be other addresses on a big-endian machine.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows written for a little-endian machine";
  // The peer's socket: local 127.0.0.1:34947 (0x8883), remote our listener 127.0.0.1:41000 (0xA028).
  const tcp::endpoint peer(make_address("127.0.0.1"), 0x8883);
  const tcp::endpoint ours(make_address("127.0.0.1"), 0xA028);
  const tcp::endpoint peer6(make_address("::1"), 0x8883);
  const tcp::endpoint ours6(make_address("::1"), 0xA028);
  constexpr auto kPeer = "0100007F:8883";
  constexpr auto kOurs = "0100007F:A028";
  constexpr auto kPeerMapped = "0000000000000000FFFF00000100007F:8883";
  constexpr auto kOursMapped = "0000000000000000FFFF00000100007F:A028";
  // For ::1 only the last byte is 1, so the last word's bytes 00 00 00 01 read as 01000000.
  constexpr auto kPeer6 = "00000000000000000000000001000000:8883";
  constexpr auto kOurs6 = "00000000000000000000000001000000:A028";

  struct Case {
    const char* what;
    std::string table;
    tcp::endpoint local, remote;
    // Nothing expected means that no established row with exactly these ends exists.
    std::optional<uid_t> owner;
  } cases[] = {
      {"established, IPv4", row(kPeer, kOurs, "01", "1000"), peer, ours, 1000},
      {"established, root's", row(kPeer, kOurs, "01", "0"), peer, ours, 0},
      {"time-wait: a closed socket is listed as root's", row(kPeer, kOurs, "06", "0"), peer, ours, std::nullopt},
      {"fin-wait-2", row(kPeer, kOurs, "05", "0"), peer, ours, std::nullopt},
      {"fin-wait-1 under its owner's uid", row(kPeer, kOurs, "04", "65534"), peer, ours, std::nullopt},
      {"close-wait", row(kPeer, kOurs, "08", "1000"), peer, ours, std::nullopt},
      {"a listening socket", row(kPeer, "00000000:0000", "0A", "1000"), peer, ours, std::nullopt},
      {"an earlier connection's time-wait row before the established one",
       row(kPeer, kOurs, "06", "0") + row(kPeer, kOurs, "01", "1000"), peer, ours, 1000},
      {"our own end's row is not the peer's", row(kOurs, kPeer, "01", "0"), peer, ours, std::nullopt},
      {"another port of the same peer", row("0100007F:8884", kOurs, "01", "0"), peer, ours, std::nullopt},
      {"the address in the other byte order is another address", row("7F000001:8883", kOurs, "01", "0"), peer,
       ours, std::nullopt},
      {"the port in the other byte order is another port", row("0100007F:8388", kOurs, "01", "0"), peer, ours,
       std::nullopt},
      {"IPv4 mapped into the IPv6 table", row(kPeerMapped, kOursMapped, "01", "1000"), peer, ours, 1000},
      {"IPv6 loopback", row(kPeer6, kOurs6, "01", "1000"), peer6, ours6, 1000},
      {"IPv6 loopback is not IPv4 loopback", row(kPeer6, kOurs6, "01", "1000"), peer, ours, std::nullopt},
      {"header, empty and broken lines are passed over",
       std::string(kHeader) + "\n   3: 0100007F\n   3: zz00007F:8883 " + kOurs + " 01 0 0 0 0\n" +
           row(kPeer, kOurs, "01", "1000"),
       peer, ours, 1000},
      {"an owner that does not read is no owner", row(kPeer, kOurs, "01", "-1"), peer, ours, std::nullopt},
      {"a truncated row", std::string("   4: ") + kPeer + " " + kOurs + " 01 00000000:00000000", peer, ours,
       std::nullopt},
      {"an empty table", "", peer, ours, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(established_tcp_owner_in(c.table, c.local, c.remote), c.owner) << c.what;
  }
}

// The live look-up, on connections of this process over loopback in both families: each end of an
// open connection is ours; a closed end and a pair never connected have no owner.
TEST(EstablishedTcpOwner, TheKernelNamesTheOwnerOfAnOpenConnectionOnly) {
  boost::asio::io_context io;
  for (const char* address : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    const auto listen_on = make_address(address);
    // A mapped address is reached through a dual-stack listener on "::" with v6_only turned off,
    // so the client connects over IPv4 and the accepted end reads as a mapped address.
    const bool mapped = listen_on.is_v6() && listen_on.to_v6().is_v4_mapped();
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(listen_on.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec && mapped) acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(tcp::endpoint(mapped ? make_address("::") : listen_on, 0), ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    // Only an IPv6 setup failure skips the family; any IPv4 failure fails the test.
    if (ec && listen_on.is_v6()) continue;  // a machine without IPv6
    ASSERT_FALSE(ec) << ec.message();
    const tcp::endpoint server(listen_on, acceptor.local_endpoint().port());
    tcp::socket client(io);
    client.connect(server);
    tcp::socket accepted = acceptor.accept();
    const tcp::endpoint client_end = client.local_endpoint();
    const tcp::endpoint accepted_end = accepted.local_endpoint();
    // The client's socket lists its own end as local and the listener's end as remote, which is
    // the order the look-up takes.
    EXPECT_EQ(established_tcp_owner(client_end, accepted_end), ::geteuid()) << "the client's end";
    // The accepted socket's remote endpoint is the client's end, so this is the same question put
    // the way the tunnel's owner check puts it.
    EXPECT_EQ(established_tcp_owner(accepted.remote_endpoint(), accepted_end), ::geteuid()) << "as the tunnel asks";
    // Port 1 was never connected to this pair, so it has no row and no owner.
    EXPECT_EQ(established_tcp_owner(tcp::endpoint(client_end.address(), 1), accepted_end), std::nullopt);

    client.close();
    // The client's end goes through FIN-WAIT to TIME-WAIT: it is no longer open, whoever held it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polling up to five seconds, because a closed end may still show as established for a short
    // time after close().
    while (established_tcp_owner(client_end, accepted_end) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(established_tcp_owner(client_end, accepted_end), std::nullopt) << "closed";
  }
}

}  // namespace
}  // namespace corvex
