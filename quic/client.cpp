#include "quic/client.h"

#include "quic/connection_core.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace corvex::quic {

namespace {

using boost::asio::ip::udp;
using detail::ConnectionCore;

// The client's own socket. A feed arrives in bursts of many small packets, so the socket asks for
// a receive buffer of several megabytes: the system counts each packet's own bookkeeping against
// it, and the default of a few hundred kilobytes is full after a few hundred packets, far less
// than a sender's congestion window lets out at once. Received packets are read in batches (one
// system call for many), and the connection writes once per batch, which keeps acknowledgements
// and window updates from going out packet by packet.
class ClientSocket final : public detail::PacketIo, public std::enable_shared_from_this<ClientSocket> {
 public:
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kPacketMax = 2048;

  explicit ClientSocket(boost::asio::any_io_executor ex) : socket_(ex) {}

  boost::system::error_code open(const udp::endpoint& remote) {
    boost::system::error_code ec;
    udp::endpoint any = remote.address().is_v6() ? udp::endpoint(boost::asio::ip::address_v6::any(), 0)
                                                 : udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    socket_.open(any.protocol(), ec);
    if (!ec) socket_.bind(any, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) local_ = socket_.local_endpoint(ec);
    if (!ec) size_receive_buffer();
    return ec;
  }

  udp::endpoint local() const { return local_; }

  std::size_t receive_buffer_size() const override { return granted_; }

  void start(std::shared_ptr<ConnectionCore> core) {
    std::lock_guard lk(m_);
    core_ = core;
    receive_locked();
  }

  boost::system::error_code send(const udp::endpoint& to, std::span<const std::uint8_t> data) override {
    std::lock_guard lk(m_);
    boost::system::error_code ec;
    if (!socket_.is_open()) return boost::asio::error::bad_descriptor;
    socket_.send_to(boost::asio::buffer(data.data(), data.size()), to, 0, ec);
    return ec;
  }

  void wait_writable(std::function<void()> ready) override {
    std::lock_guard lk(m_);
    if (!socket_.is_open()) return;
    socket_.async_wait(udp::socket::wait_write, [ready = std::move(ready)](const boost::system::error_code& ec) {
      if (!ec) ready();
    });
  }

  void connection_ended(ConnectionCore&) override {
    std::lock_guard lk(m_);
    boost::system::error_code ignored;
    socket_.close(ignored);
    core_.reset();
  }

 private:
  // As much as the system allows up to kReceiveBufferWanted: beyond its ordinary limit where the
  // program may override it (SO_RCVBUFFORCE), else up to that limit (SO_RCVBUF caps it there).
  // The system reports twice what was set, the share it keeps for its bookkeeping included.
  void size_receive_buffer() {
    const int fd = socket_.native_handle();
    const int wanted = static_cast<int>(kReceiveBufferWanted);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
    int granted = 0;
    socklen_t len = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0) granted_ = static_cast<std::size_t>(granted);
  }

  // Readiness is awaited, then everything queued is taken in one call. Arming the wait makes the
  // reactor look at the socket afresh, so a packet that came in while nothing waited still wakes
  // it. Each wake-up thus costs one read however many packets it finds, and no read that finds
  // nothing: on a slow feed that is one system call in three.
  void receive_locked() {
    if (!socket_.is_open()) return;
    socket_.async_wait(udp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
  }

  // Up to kBatch packets from the server into bufs_, without waiting.
  void read_batch_locked(const udp::endpoint& remote) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> from{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs_[i].data(), kPacketMax};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = 0;
    do {
      n = ::recvmmsg(socket_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    // A failed read (nothing there after all, or an ICMP error on some systems) is not the
    // connection's end: the protocol's timers decide that.
    for (int i = 0; i < n; ++i) {
      const auto& m = msgs[static_cast<std::size_t>(i)];
      const bool ours = m.msg_hdr.msg_namelen == remote.size() &&
                        std::memcmp(m.msg_hdr.msg_name, remote.data(), remote.size()) == 0;
      if (!ours || (m.msg_hdr.msg_flags & MSG_TRUNC)) continue;
      const std::size_t at = static_cast<std::size_t>(i);
      if (at != count_) bufs_[count_] = bufs_[at];  // rare: something else came in between
      sizes_[count_++] = m.msg_len;
    }
  }

  void on_readable(const boost::system::error_code& ec) {
    std::shared_ptr<ConnectionCore> core;
    {
      std::lock_guard lk(m_);
      if (ec == boost::asio::error::operation_aborted || !socket_.is_open() || !core_) return;
      core = core_;
      count_ = 0;
      read_batch_locked(core->remote());
    }
    for (std::size_t i = 0; i < count_; ++i) core->receive({bufs_[i].data(), sizes_[i]});
    if (count_ > 0) core->flush_batch();
    // Armed again at once: what is still queued wakes it straight away.
    std::lock_guard lk(m_);
    receive_locked();
  }

  std::mutex m_;
  udp::socket socket_;
  udp::endpoint local_;
  std::size_t granted_ = 0;
  std::shared_ptr<ConnectionCore> core_;
  // Only the one pending read handler touches these.
  std::array<std::array<std::uint8_t, kPacketMax>, kBatch> bufs_{};
  std::array<std::size_t, kBatch> sizes_{};
  std::size_t count_ = 0;
};

}  // namespace

boost::asio::awaitable<Result<Connection>> connect(boost::asio::any_io_executor ex, udp::endpoint remote,
                                                   ClientConfig config) {
  auto sock = std::make_shared<ClientSocket>(ex);
  if (auto ec = sock->open(remote)) co_return fail(ErrorKind::Io, "cannot open UDP socket: " + ec.message());
  auto core = std::make_shared<ConnectionCore>(ex, ConnectionCore::Role::Client, sock);
  detail::ClientSettings settings{config.alpn, config.server_name, config.handshake_timeout, config.idle_timeout,
                                  std::move(config.check_certificate)};
  settings.keep_alive = config.keep_alive;
  if (auto r = core->init_client(settings, sock->local(), remote); !r) co_return std::unexpected(r.error());
  // From here on the connection handle owns the attempt: a failure or a cancelled wait drops it,
  // which closes the connection and its socket.
  Connection conn = detail::make_connection(core);
  sock->start(core);
  core->flush();
  // The library's own handshake timer ends the attempt; the deadline is only a backstop.
  auto deadline = std::chrono::steady_clock::now() + config.handshake_timeout + std::chrono::seconds(1);
  auto r = co_await core->wait_handshake(deadline);
  if (!r) {
    conn.close(0, "");
    co_return std::unexpected(r.error());
  }
  co_return conn;
}

}  // namespace corvex::quic
