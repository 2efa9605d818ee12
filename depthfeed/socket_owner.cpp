#include "depthfeed/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvex {

namespace {

using boost::asio::ip::tcp;

// The state column of an established connection (TCP_ESTABLISHED, printed as two hex digits).
constexpr std::string_view kEstablished = "01";

// An address in the IPv6 form, IPv4 ones mapped into it, so both tables compare alike.
using Address = std::array<unsigned char, 16>;

struct End {
  Address address{};
  std::uint16_t port = 0;
  friend bool operator==(const End&, const End&) = default;
};

End end_of(const tcp::endpoint& ep) {
  End e;
  e.port = ep.port();
  const auto a = ep.address();
  e.address = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes()
                        : a.to_v6().to_bytes();
  return e;
}

bool hex_word(std::string_view text, std::uint32_t& out) {
  if (text.size() != 8) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

// "0100007F:8883": the kernel prints each 32-bit word of the address as it lies in memory, read
// as a number of this machine's byte order, and the port as a number.
std::optional<End> parse_end(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  unsigned char raw[16];
  for (std::size_t i = 0; i < hex.size() / 8; ++i) {
    std::uint32_t word = 0;
    if (!hex_word(hex.substr(i * 8, 8), word)) return std::nullopt;
    std::memcpy(raw + i * 4, &word, 4);
  }
  End e;
  if (hex.size() == 8) {
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, raw[0], raw[1], raw[2], raw[3]};
  } else {
    std::memcpy(e.address.data(), raw, 16);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value, 16);
  if (ec != std::errc() || p != port.data() + port.size() || port.size() != 4) return std::nullopt;
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string read_all(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<uid_t> established_tcp_owner_in(std::string_view table, const tcp::endpoint& local,
                                              const tcp::endpoint& remote) {
  const End want_local = end_of(local);
  const End want_remote = end_of(remote);
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto w = words(line);
    if (w.size() < 8) continue;
    const auto l = parse_end(w[1]);
    const auto r = parse_end(w[2]);
    if (!l || !r || *l != want_local || *r != want_remote) continue;
    // The same two ends may be listed more than once (an earlier connection's time-wait row
    // beside a new one): only the established row counts.
    if (w[3] != kEstablished) continue;
    unsigned long uid = 0;
    auto [p, ec] = std::from_chars(w[7].data(), w[7].data() + w[7].size(), uid);
    if (ec != std::errc() || p != w[7].data() + w[7].size()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

namespace {

// What the kernel's socket diagnostics said of one connection.
enum class Diag { Owner, NotListed, Unavailable };

struct DiagAnswer {
  Diag said = Diag::Unavailable;
  uid_t uid = 0;
};

// A file descriptor closed with its owner.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Asks the kernel for the one socket of `family` with these two ends: a look-up in its connection
// table, however many sockets the machine has (reading the whole table as text for each new
// client let a flood of them hold up the rest for seconds).
DiagAnswer ask_sock_diag(int family, const End& local, const End& remote) {
  Fd nl{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return {};
  const timeval bound{.tv_sec = 1, .tv_usec = 0};  // a kernel answers at once; never wait for ever
  (void)::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  if (family == AF_INET) {
    std::memcpy(id.idiag_src, local.address.data() + 12, 4);
    std::memcpy(id.idiag_dst, remote.address.data() + 12, 4);
  } else {
    std::memcpy(id.idiag_src, local.address.data(), 16);
    std::memcpy(id.idiag_dst, remote.address.data(), 16);
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return {};
  }

  alignas(nlmsghdr) std::array<unsigned char, 8192> buffer;
  const ssize_t n = ::recv(nl.fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return {};
  auto left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // No such connection: a definite answer. Anything else: the diagnostics cannot be used.
      return error->error == -ENOENT ? DiagAnswer{Diag::NotListed} : DiagAnswer{};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // As with the table: a closing or closed socket tells nothing of who held it.
    if (found->idiag_state != TCP_ESTABLISHED) return {Diag::NotListed};
    return {Diag::Owner, static_cast<uid_t>(found->idiag_uid)};
  }
  return {};
}

bool is_v4(const End& e) {
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped.begin(), kMapped.end(), e.address.begin());
}

}  // namespace

std::optional<uid_t> established_tcp_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const End l = end_of(local);
  const End r = end_of(remote);
  // An IPv4 connection may be a socket of either family: an IPv6 one holds it with mapped addresses.
  bool unavailable = false;
  for (const int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET && !(is_v4(l) && is_v4(r))) continue;
    const DiagAnswer answer = ask_sock_diag(family, l, r);
    if (answer.said == Diag::Owner) return answer.uid;
    if (answer.said == Diag::Unavailable) unavailable = true;
  }
  if (!unavailable) return std::nullopt;
  // A kernel without socket diagnostics: its tables as text.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = established_tcp_owner_in(read_all(path), local, remote)) return uid;
  }
  return std::nullopt;
}

}  // namespace corvex
