#include "quic/client.h"

#include "quic/connection_core.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>

namespace corvex::quic {

namespace {

using boost::asio::ip::udp;
using detail::ConnectionCore;

// The client's own socket. Received packets are read in batches: after one asynchronous receive
// the socket is drained without waiting and the connection writes once for the whole batch,
// which keeps acknowledgements and window updates from going out packet by packet.
class ClientSocket final : public detail::PacketIo, public std::enable_shared_from_this<ClientSocket> {
 public:
  static constexpr std::size_t kBatch = 32;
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
    return ec;
  }

  udp::endpoint local() const { return local_; }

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
  void receive_locked() {
    if (!socket_.is_open()) return;
    socket_.async_receive_from(boost::asio::buffer(bufs_[0]), from_,
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                 self->on_receive(ec, n);
                               });
  }

  void on_receive(const boost::system::error_code& ec, std::size_t first) {
    std::shared_ptr<ConnectionCore> core;
    std::array<std::size_t, kBatch> sizes{};
    std::size_t count = 0;
    {
      std::lock_guard lk(m_);
      if (ec == boost::asio::error::operation_aborted || !socket_.is_open() || !core_) return;
      core = core_;
      if (!ec) {
        if (from_ == core->remote()) sizes[count++] = first;
        // Drain what else is waiting, without blocking.
        while (count < kBatch) {
          boost::system::error_code rec;
          udp::endpoint from;
          std::size_t n = socket_.receive_from(boost::asio::buffer(bufs_[count]), from, 0, rec);
          if (rec) break;
          if (from == core->remote()) sizes[count++] = n;
        }
      }
    }
    // A failed receive (an ICMP error on some systems) is not the connection's end: the
    // protocol's timers decide that.
    for (std::size_t i = 0; i < count; ++i) core->receive({bufs_[i].data(), sizes[i]});
    core->flush();
    std::lock_guard lk(m_);
    receive_locked();
  }

  std::mutex m_;
  udp::socket socket_;
  udp::endpoint local_;
  udp::endpoint from_;
  std::shared_ptr<ConnectionCore> core_;
  std::array<std::array<std::uint8_t, kPacketMax>, kBatch> bufs_{};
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
