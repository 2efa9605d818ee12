/*
 * Runs a QUIC server over one UDP socket. start() makes or loads the certificate, binds the socket
 * and arms a receive; each completed receive drains up to kBatch datagrams, and dispatch() routes
 * each one by destination connection ID to a ConnectionCore, creating a core when ngtcp2 accepts
 * an unknown packet as a new connection. Cores call back through the PacketIo overrides to send,
 * add or drop connection IDs, report a completed handshake (which queues them for accept()) and
 * report their end. Two mutexes split the state: sock_m_ guards the socket and its buffers, and m_
 * guards the routing table, the core lists and the closed flag.
 */
#include "quic/server.h"

#include "quic/connection_core.h"

#include <gnutls/x509.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

namespace corvex::quic {

namespace {

using boost::asio::ip::udp;
using detail::ConnectionCore;

// Connection IDs are raw bytes, so they are copied byte for byte into a string that keys routes_;
// zero bytes are kept because the range constructor takes the span's full length.
std::string key_of(std::span<const std::uint8_t> cid) { return std::string(cid.begin(), cid.end()); }

// The given chain and key.
Result<gnutls_certificate_credentials_t> load_credentials(const CertificateSpec& spec) {
  // On any failure after allocation the credentials are freed here, so the caller only ever owns a
  // value that was returned successfully.
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) < 0) return fail(ErrorKind::Tls, "test certificate: credentials");
  const gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(spec.chain_pem.data())),
                             static_cast<unsigned>(spec.chain_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(spec.key_pem.data())),
                           static_cast<unsigned>(spec.key_pem.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem(cred, &chain, &key, GNUTLS_X509_FMT_PEM); rc < 0) {
    gnutls_certificate_free_credentials(cred);
    return fail(ErrorKind::Tls, std::string("test certificate: ") + gnutls_strerror(rc));
  }
  return cred;
}

// A self-signed certificate with the asked-for key, name and validity, or the given one.
Result<gnutls_certificate_credentials_t> make_credentials(const CertificateSpec& spec) {
  // Both PEM strings must be non-empty to be used; if only one is set it is ignored and a
  // certificate is generated instead.
  if (!spec.chain_pem.empty() && !spec.key_pem.empty()) return load_credentials(spec);
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  // cleanup frees the standalone key and certificate objects on both paths; cred is freed only on
  // failure, inside check, and is otherwise returned to the caller.
  auto cleanup = [&] {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  };
  // check reports whether rc is a gnutls success and releases everything on failure, so each
  // caller can return at once; the error text comes from failed's argument, not from what.
  auto check = [&](int rc, const char* what) -> bool {
    if (rc >= 0) return true;
    cleanup();
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    (void)what;
    return false;
  };
  auto failed = [](const char* what) { return fail(ErrorKind::Tls, std::string("test certificate: ") + what); };

  if (!check(gnutls_x509_privkey_init(&key), "key")) return failed("key");
  int rc = 0;
  // SHA-256 signs ECDSA and RSA certificates; only the Ed25519 case switches dig to SHA-512.
  gnutls_digest_algorithm_t dig = GNUTLS_DIG_SHA256;
  switch (spec.key) {
    case CertificateSpec::Key::EcdsaP256:
      rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      break;
    case CertificateSpec::Key::Rsa2048:
      rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0);
      break;
    case CertificateSpec::Key::Ed25519:
      rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519),
                                        0);
      dig = GNUTLS_DIG_SHA512;
      break;
  }
  if (!check(rc, "generate")) return failed("key generation");
  if (!check(gnutls_x509_crt_init(&crt), "crt")) return failed("certificate");
  std::array<std::uint8_t, 16> serial{};
  detail::random_bytes(serial);
  // Clearing the top bit keeps the 16-byte serial a positive DER integer, as X.509 requires.
  serial[0] &= 0x7f;
  // Validity is now plus the spec's offsets; with the defaults, activation is now - 3600 (an hour
  // back) and expiration is now + 31536000 (a year ahead).
  std::time_t now = std::time(nullptr);
  const std::string& name = spec.name;
  // The && chain stops at the first failed step, and check has already cleaned up by then. The
  // certificate is a non-CA leaf for digital signatures and TLS server use, carries name as both
  // common name and DNS alternative name, and is signed by its own key.
  bool ok = check(gnutls_x509_crt_set_version(crt, 3), "version") &&
            check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial") &&
            check(gnutls_x509_crt_set_activation_time(crt, now + spec.not_before.count()), "activation") &&
            check(gnutls_x509_crt_set_expiration_time(crt, now + spec.not_after.count()), "expiration") &&
            check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                                static_cast<unsigned>(name.size())),
                  "name") &&
            check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                       static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET),
                  "san") &&
            check(gnutls_x509_crt_set_key(crt, key), "key") &&
            check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints") &&
            check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage") &&
            check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose") &&
            check(gnutls_x509_crt_sign2(crt, crt, key, dig, 0), "sign") &&
            check(gnutls_certificate_allocate_credentials(&cred), "credentials") &&
            check(gnutls_certificate_set_x509_key(cred, &crt, 1, key), "set key");
  if (!ok) return failed("certificate set-up");
  // Only the standalone key and certificate are released; the credentials go to the server, which
  // frees them in its destructor.
  cleanup();
  return cred;
}

}  // namespace

// Serves as the PacketIo for its ConnectionCores and hands itself to them and to pending receives
// through shared_from_this, so it must be owned by a shared_ptr, as Server::start does.
class ServerImpl final : public detail::PacketIo, public std::enable_shared_from_this<ServerImpl> {
 public:
  // kBatch caps the datagrams read per wake-up; kPacketMax is each receive buffer's size in bytes.
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kPacketMax = 2048;

  explicit ServerImpl(boost::asio::any_io_executor ex) : ex_(ex), socket_(ex) {}
  ~ServerImpl() override {
    if (settings_.credentials != nullptr) gnutls_certificate_free_credentials(settings_.credentials);
  }

  // Credentials and settings are filled in before the socket opens, because the first receive can
  // reach dispatch, which hands settings_ to each new core.
  Result<void> start(const ServerConfig& cfg) {
    auto cred = make_credentials(cfg.certificate);
    if (!cred) return std::unexpected(cred.error());
    settings_.credentials = *cred;
    settings_.alpn = cfg.alpn;
    settings_.idle_timeout = cfg.idle_timeout;
    detail::random_bytes(settings_.reset_secret);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(cfg.bind_address, ec);
    if (ec) return fail(ErrorKind::InvalidArgument, "bad bind address: " + cfg.bind_address);
    udp::endpoint ep(addr, cfg.port);
    socket_.open(ep.protocol(), ec);
    // Each step runs only if the previous one succeeded, and a single check covers all four;
    // non-blocking mode lets on_receive drain more datagrams without waiting, and reading local_
    // back gives the real port when cfg.port is 0.
    if (!ec) socket_.bind(ep, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) local_ = socket_.local_endpoint(ec);
    if (ec) return fail(ErrorKind::Io, "cannot bind UDP socket: " + ec.message());
    // receive_locked expects sock_m_ to be held, as every use of the socket here is.
    std::lock_guard lk(sock_m_);
    receive_locked();
    return {};
  }

  udp::endpoint local() const { return local_; }

  std::string certificate_sha256() const {
    gnutls_datum_t der{};
    // Certificate 0 of key 0's chain is the server's own leaf; an empty string means it could not
    // be read.
    if (gnutls_certificate_get_crt_raw(settings_.credentials, 0, 0, &der) < 0) return {};
    return sha256_fingerprint({der.data, der.size});
  }

  boost::system::error_code send(const udp::endpoint& to, std::span<const std::uint8_t> data) override {
    // While silent, a send reports success but nothing leaves the socket.
    if (silent_) return {};
    std::lock_guard lk(sock_m_);
    if (!socket_.is_open()) return boost::asio::error::bad_descriptor;
    boost::system::error_code ec;
    socket_.send_to(boost::asio::buffer(data.data(), data.size()), to, 0, ec);
    return ec;
  }

  void wait_writable(std::function<void()> ready) override {
    std::lock_guard lk(sock_m_);
    if (!socket_.is_open()) return;
    // ready runs only when the socket becomes writable without error; if the socket is closed or
    // the wait is cancelled, it is never called.
    socket_.async_wait(udp::socket::wait_write, [ready = std::move(ready)](const boost::system::error_code& ec) {
      if (!ec) ready();
    });
  }

  // Every connection ID that maps to the core is dropped from routes_, then its single entry in
  // all_ is removed; after this, a late packet to those IDs looks unknown to dispatch.
  void connection_ended(ConnectionCore& core) override {
    std::lock_guard lk(m_);
    for (auto it = routes_.begin(); it != routes_.end();) {
      it = it->second.get() == &core ? routes_.erase(it) : std::next(it);
    }
    for (auto it = all_.begin(); it != all_.end(); ++it) {
      if (it->get() == &core) {
        all_.erase(it);
        break;
      }
    }
  }

  void add_route(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionCore>& core) override {
    std::lock_guard lk(m_);
    routes_[key_of(cid)] = core;
  }

  void remove_route(std::span<const std::uint8_t> cid) override {
    std::lock_guard lk(m_);
    routes_.erase(key_of(cid));
  }

  void handshake_completed(const std::shared_ptr<ConnectionCore>& core) override {
    std::lock_guard lk(m_);
    // The core is queued and every waiter is woken; whichever accept() runs its attempt first
    // takes the core.
    accepted_.push_back(core);
    waiters_.wake_all();
  }

  boost::asio::awaitable<Result<Connection>> accept() {
    // The attempt returns a queued core first, the closed error next, and nullopt to keep waiting.
    auto attempt = [this](rt::detail::Wake) -> std::optional<Result<std::shared_ptr<ConnectionCore>>> {
      if (!accepted_.empty()) {
        auto c = std::move(accepted_.front());
        accepted_.pop_front();
        return c;
      }
      if (closed_) return fail(ErrorKind::Closed, "server closed");
      return std::nullopt;
    };
    auto r = co_await rt::detail::wait_async<Result<std::shared_ptr<ConnectionCore>>>(m_, waiters_, attempt);
    if (!r) co_return std::unexpected(r.error());
    co_return detail::make_connection(std::move(*r));
  }

  void close(std::uint64_t code, std::string_view reason) {
    std::vector<std::shared_ptr<ConnectionCore>> cores;
    {
      std::lock_guard lk(m_);
      // closed_ is set and waiters are woken first, so pending and later accept() calls fail and
      // dispatch stops taking packets.
      closed_ = true;
      cores = all_;
      waiters_.wake_all();
    }
    // The cores are closed with m_ released, since connection_ended, add_route and remove_route
    // each lock m_.
    for (auto& c : cores) c->close(code, reason);
    {
      // The lists are emptied whatever the cores did while closing, which releases the server's
      // references to them.
      std::lock_guard lk(m_);
      routes_.clear();
      all_.clear();
      accepted_.clear();
    }
    std::lock_guard lk(sock_m_);
    boost::system::error_code ignored;
    // Closing the socket cancels the pending receive, whose handler then sees operation_aborted
    // and returns without re-arming.
    socket_.close(ignored);
  }

  // These are atomic because Server reads and writes them without taking either mutex.
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> attempts_{0};

 private:
  // Arms one asynchronous receive into bufs_[0] and from_; the handler holds a shared_ptr to the
  // server, so the server lives at least until the handler has run.
  void receive_locked() {
    if (!socket_.is_open()) return;
    socket_.async_receive_from(boost::asio::buffer(bufs_[0]), from_,
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                 self->on_receive(ec, n);
                               });
  }

  void on_receive(const boost::system::error_code& ec, std::size_t first) {
    std::array<std::size_t, kBatch> sizes{};
    std::array<udp::endpoint, kBatch> froms{};
    std::size_t count = 0;
    {
      std::lock_guard lk(sock_m_);
      // Cancellation or a closed socket ends the receive loop; any other error still re-arms
      // below, with count 0.
      if (ec == boost::asio::error::operation_aborted || !socket_.is_open()) return;
      if (!ec) {
        sizes[count] = first;
        froms[count++] = from_;
        // After the first datagram, the non-blocking socket is drained synchronously into the next
        // buffers until it would block or kBatch is reached; for example, five more queued
        // datagrams give count 6.
        while (count < kBatch) {
          boost::system::error_code rec;
          std::size_t n = socket_.receive_from(boost::asio::buffer(bufs_[count]), froms[count], 0, rec);
          if (rec) break;
          sizes[count++] = n;
        }
      }
    }
    // Packets are fed first and each touched core is flushed once afterwards, so a burst for one
    // connection leads to one flush rather than one per packet.
    std::vector<std::shared_ptr<ConnectionCore>> touched;
    // While silent, datagrams are still read from the socket but are discarded.
    if (!silent_) {
      for (std::size_t i = 0; i < count; ++i) {
        if (auto core = dispatch({bufs_[i].data(), sizes[i]}, froms[i])) {
          if (std::find(touched.begin(), touched.end(), core) == touched.end()) touched.push_back(std::move(core));
        }
      }
    }
    for (auto& c : touched) c->flush();
    // Re-arming comes last, so bufs_ is not overwritten while dispatch still reads from it.
    std::lock_guard lk(sock_m_);
    receive_locked();
  }

  std::shared_ptr<ConnectionCore> dispatch(std::span<const std::uint8_t> pkt, const udp::endpoint& from) {
    ngtcp2_version_cid vc{};
    // Short-header packets do not carry their DCID length, so kServerCidLen tells ngtcp2 how many
    // bytes to take; packets that cannot be decoded are dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), ConnectionCore::kServerCidLen) != 0) return {};
    std::shared_ptr<ConnectionCore> core;
    {
      std::lock_guard lk(m_);
      if (closed_) return {};
      auto it = routes_.find(key_of({vc.dcid, vc.dcidlen}));
      if (it != routes_.end()) core = it->second;
    }
    // An unknown DCID starts a connection only if ngtcp2_accept takes the packet as a client's
    // first packet; anything else is dropped.
    if (!core) {
      ngtcp2_pkt_hd hd{};
      if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return {};
      core = std::make_shared<ConnectionCore>(ex_, ConnectionCore::Role::Server, shared_from_this());
      // A core whose init fails is discarded before it is routed or counted.
      if (!core->init_server(settings_, hd, local_, from)) return {};
      ++attempts_;
      std::lock_guard lk(m_);
      // The core's first connection IDs are routed and the core is listed before it processes the
      // packet.
      for (auto& cid : core->initial_routes()) routes_[key_of(cid)] = core;
      all_.push_back(core);
    }
    // receive runs outside m_, because the core may call add_route or handshake_completed, which
    // lock it.
    core->receive(pkt);
    return core;
  }

  boost::asio::any_io_executor ex_;
  detail::ServerSettings settings_;

  std::mutex sock_m_;
  udp::socket socket_;
  udp::endpoint local_;
  udp::endpoint from_;
  // One buffer per batch slot, with slot 0 also taking the asynchronous read; they are read only
  // between a completed receive and the next re-arm.
  std::array<std::array<std::uint8_t, kPacketMax>, kBatch> bufs_{};

  std::mutex m_;
  bool closed_ = false;
  // Keyed by connection ID bytes; one core can appear under several IDs.
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> routes_;
  // Holds every live core, whether or not its handshake has completed, so close() can reach all of
  // them.
  std::vector<std::shared_ptr<ConnectionCore>> all_;
  std::deque<std::shared_ptr<ConnectionCore>> accepted_;
  rt::detail::WaitList waiters_;
};

Result<std::unique_ptr<Server>> Server::start(boost::asio::any_io_executor ex, ServerConfig config) {
  auto impl = std::make_shared<ServerImpl>(ex);
  // If start fails, impl is dropped here, and its destructor frees any credentials already made.
  if (auto r = impl->start(config); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { close(); }

boost::asio::ip::udp::endpoint Server::local_endpoint() const { return impl_->local(); }
std::string Server::certificate_sha256() const { return impl_->certificate_sha256(); }

boost::asio::awaitable<Result<Connection>> Server::accept() {
  auto impl = impl_;  // the wait must not outlive the server's state
  co_return co_await impl->accept();
}

void Server::set_silent(bool silent) { impl_->silent_ = silent; }

std::size_t Server::connection_attempts() const { return impl_->attempts_; }

void Server::close(std::uint64_t code, std::string_view reason) { impl_->close(code, reason); }

}  // namespace corvex::quic
