#include "quic/connection_core.h"

#include "quic/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace corvex::quic::detail {

namespace {

constexpr std::uint64_t kStreamWindow = 1'250'000;
constexpr std::uint64_t kConnectionWindow = 20'000'000;
constexpr std::uint64_t kMaxStreams = 100;
constexpr std::size_t kMaxUdpPayload = 2048;  // what we can receive in one buffer
constexpr std::size_t kNewChunk = 16 * 1024;
constexpr std::size_t kMaxVecs = 16;
constexpr std::uint64_t kQuietTimerFloorNs = 5'000'000;
// The longest a stream the peer may open again is held back to go with others (see
// give_stream_credit_locked).
constexpr std::uint64_t kCreditHoldNs = 5'000'000;
constexpr std::size_t kClientAckEvery = 10;
constexpr std::size_t kReasonInText = 200;  // bytes of a peer's close reason in an error's text
// Let-go streams and datagram buffers kept for reuse, and the largest buffer kept: enough for a
// feed's steady flow, little memory when it stops.
constexpr std::size_t kSpareStreams = 2 * kMaxStreams;
constexpr std::size_t kSpareDatagrams = 256;
constexpr std::size_t kSpareBufferMax = 4096;

ConnectionCore* core_of(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

void store_addr(ngtcp2_sockaddr_union& out, const udp::endpoint& ep) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, ep.data(), ep.size());
}

std::uint64_t to_ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size());
}

// Keeps the signature schemes a client announced, so tests can check them on the wire.
static int client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned incoming, const gnutls_datum_t* msg) {
  if (!incoming || msg == nullptr) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr) return 0;
  static_cast<ConnectionCore*>(ref->user_data)->client_signature_schemes =
      client_hello_signature_schemes({msg->data, msg->size});
  return 0;
}

// Set on the thread that reads a packet when the library decrypts any of it: only then did the
// packet come from this connection's peer. The library also returns success for packets it
// drops unread (the keys of a restarted server, a connection id it does not know), and those
// must not count as a sign of life. The decrypt callback has no connection to tell, but it runs
// inside the read, on the reading thread.
thread_local bool tl_packet_decrypted = false;

// The library's callbacks. Each runs with the connection's mutex held (see the header).
struct Callbacks {
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    const int rv =
        ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0) tl_packet_decrypted = true;
    return rv;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto* c = core_of(user_data);
    random_bytes({cid->data, cidlen});
    cid->datalen = cidlen;
    if (c->role_ == ConnectionCore::Role::Server) {
      if (ngtcp2_crypto_generate_stateless_reset_token(token, c->reset_secret_.data(), c->reset_secret_.size(),
                                                       cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      c->io_->add_route({cid->data, cid->datalen}, c->shared_from_this());
    } else {
      random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    }
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    core_of(user_data)->io_->remove_route({cid->data, cid->datalen});
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* c = core_of(user_data);
    gnutls_datum_t selected{};
    std::string chosen;
    if (gnutls_alpn_get_selected_protocol(c->session_, &selected) == 0) {
      chosen.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    if (c->role_ == ConnectionCore::Role::Client && chosen != c->wanted_alpn_) {
      // GnuTLS lets a client handshake finish when the server picked no protocol at all.
      c->alpn_mismatch_ = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->alpn = chosen;
    if (c->role_ == ConnectionCore::Role::Server) {
      char name[256];
      std::size_t len = sizeof name;
      unsigned type = 0;
      if (gnutls_server_name_get(c->session_, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
        c->requested_server_name.assign(name, len);
      }
    }
    c->handshake_done_ = true;
    c->waiters.wake_all();
    if (c->role_ == ConnectionCore::Role::Server) c->io_->handshake_completed(c->shared_from_this());
    return 0;
  }

  // GnuTLS asks once the server's certificate and its proof of the key have arrived, before the
  // client's Finished: a refusal here ends the handshake with nothing of ours sent under it.
  static int verify_server(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = core_of(ref->user_data);
    const ServerCertificate cert = inspect_server_certificate(session, c->server_name_);
    std::optional<std::string> refusal;
    if (c->check_certificate_) {
      refusal = c->check_certificate_(cert);
    } else if (!cert.trusted) {
      refusal = "the certificate of " + cert.host + " is not trusted: " + cert.distrust;
    }
    if (!refusal) return 0;
    c->refusal_ = std::move(*refusal);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto* c = core_of(user_data);
    StreamState& s = c->add_stream(id, false);
    s.has_handle = true;  // the accept queue holds it until a Stream takes over
    (s.bidi ? c->incoming_bidi : c->incoming_uni).push_back(&s);
    c->waiters.wake_all();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto* c = core_of(user_data);
    StreamState* s = c->find(id);
    if (s == nullptr || s->read_stopped || s->read_done) {
      // Nobody will read it: give the credit back at once so the connection does not stall.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    if (len > 0) {
      if (s->rx_off > 0 && s->rx_off == s->rx.size()) {
        s->rx.clear();
        s->rx_off = 0;
      }
      s->rx.insert(s->rx.end(), data, data + len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    s->readers.wake_all();
    c->stream_data_in_batch_ = true;
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void*) {
    auto* c = core_of(user_data);
    StreamState* s = c->find(id);
    if (s == nullptr) return 0;
    s->acked = std::max(s->acked, offset + len);
    std::size_t done = 0;
    while (done < s->chunks.size() && s->chunks_base + s->chunks[done].size() <= s->acked) {
      s->chunks_base += s->chunks[done].size();
      ++done;
    }
    s->chunks.erase(s->chunks.begin(), s->chunks.begin() + static_cast<std::ptrdiff_t>(done));
    s->writers.wake_all();
    return 0;
  }

  // The library is done with the stream: both halves finished, reset or stopped. A stream the peer
  // opened gets its credit back only when it leaves our table too (sweep_locked), so the peer never
  // has more streams open than the limit, counting those a reader has not finished with.
  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* c = core_of(user_data);
    StreamState* s = c->find(id);
    if (s == nullptr) return 0;
    ++c->streams_closed_;
    s->closed = true;
    if (!s->fin_received && !s->read_done && s->can_read && !s->reset_code) s->reset_code = 0;
    s->readers.wake_all();
    s->writers.wake_all();
    c->erase_later_.push_back(id);  // never free it under the library's feet
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                          void*) {
    auto* c = core_of(user_data);
    if (StreamState* s = c->find(id)) {
      s->reset_code = code;
      s->readers.wake_all();
      c->maybe_erase_locked(*s);
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    core_of(user_data)->waiters.wake_all();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto* c = core_of(user_data);
    if (StreamState* s = c->find(id); s != nullptr && s->blocked) {
      s->blocked = false;
      c->enqueue_send_locked(*s);
    }
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* user_data) {
    auto* c = core_of(user_data);
    ++c->datagram_counts.received;
    if (len > kDatagramBufferLimit) {
      c->note_unread_dropped(1);
      return 0;
    }
    while (!c->datagrams_in.empty() && c->datagram_bytes + len > kDatagramBufferLimit) {
      c->datagram_bytes -= c->datagrams_in.front().size();
      c->datagrams_in.pop_front();
      c->note_unread_dropped(1);
    }
    if (c->spare_datagrams_.empty()) {
      c->datagrams_in.emplace_back(data, data + len);
    } else {
      c->datagrams_in.push_back(std::move(c->spare_datagrams_.back()));
      c->spare_datagrams_.pop_back();
      c->datagrams_in.back().assign(data, data + len);
    }
    c->datagram_bytes += len;
    c->waiters.wake_all();
    return 0;
  }
};

// The peer's STOP_SENDING shows up as a failed write (STREAM_SHUT_WR): the writer learns it there.

ConnectionCore::ConnectionCore(boost::asio::any_io_executor ex, Role role, std::shared_ptr<PacketIo> io)
    : ex_(ex), role_(role), io_(std::move(io)), timer_(ex) {
  tx_buf_.resize(kMaxUdpPayload);
  ngtcp2_ccerr_default(&app_close_);
}

ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (own_credentials_ != nullptr) gnutls_certificate_free_credentials(own_credentials_);
}

ngtcp2_callbacks ConnectionCore::callbacks() const {
  ngtcp2_callbacks cb{};
  if (role_ == Role::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = Callbacks::decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::get_new_connection_id;
  cb.remove_connection_id = Callbacks::remove_connection_id;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.stream_stop_sending = Callbacks::stream_stop_sending;
  cb.extend_max_local_streams_bidi = Callbacks::extend_max_streams;
  cb.extend_max_local_streams_uni = Callbacks::extend_max_streams;
  cb.extend_max_stream_data = Callbacks::extend_max_stream_data;
  cb.recv_datagram = Callbacks::recv_datagram;
  return cb;
}

void ConnectionCore::fill_settings(ngtcp2_settings& settings, std::chrono::milliseconds handshake_timeout) {
  ngtcp2_settings_default(&settings);
  // Every later timestamp comes from the same clock; 0 here would end the connection at the
  // first timer as if it had been idle since the clock's epoch.
  settings.initial_ts = now_ns();
  settings.handshake_timeout = to_ns(handshake_timeout);
  // A client mostly receives: acknowledging every second packet costs a packet of its own (and a
  // system call on each side) per two received. Every kClientAckEvery-th, or at the latest after
  // the delay this side announces, is enough for the sender's loss detection and congestion window.
  if (role_ == Role::Client) settings.ack_thresh = kClientAckEvery;
}

void ConnectionCore::fill_params(ngtcp2_transport_params& params, std::chrono::milliseconds idle_timeout) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kMaxStreams;
  params.initial_max_streams_uni = kMaxStreams;
  params.max_idle_timeout = to_ns(idle_timeout);
  params.max_datagram_frame_size = 65535;
  params.max_udp_payload_size = kMaxUdpPayload;
}

void ConnectionCore::set_paths(const udp::endpoint& local, const udp::endpoint& remote) {
  local_ = local;
  remote_ = remote;
  store_addr(local_addr_, local);
  store_addr(remote_addr_, remote);
  path_.local.addr = &local_addr_.sa;
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path_.remote.addr = &remote_addr_.sa;
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
}

Result<void> ConnectionCore::init_client(const ClientSettings& s, const udp::endpoint& local,
                                         const udp::endpoint& remote) {
  wanted_alpn_ = s.alpn;
  server_name_ = s.server_name;
  check_certificate_ = s.check_certificate;
  set_paths(local, remote);
  if (auto r = setup_client_tls(session_, own_credentials_, s.alpn, s.server_name); !r) return r;
  gnutls_session_set_verify_function(session_, &Callbacks::verify_server);
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  random_bytes({dcid.data, dcid.datalen});
  random_bytes({scid.data, scid.datalen});
  ngtcp2_settings settings;
  fill_settings(settings, s.handshake_timeout);
  ngtcp2_transport_params params;
  fill_params(params, s.idle_timeout);
  auto cb = callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return fail(ErrorKind::InvalidState, std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (s.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(s.keep_alive));
  watch_idle(s.idle_timeout, settings.initial_ts);
  return {};
}

Result<void> ConnectionCore::init_server(const ServerSettings& s, const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                                         const udp::endpoint& remote) {
  server_ = &s;
  reset_secret_ = s.reset_secret;
  set_paths(local, remote);
  initial_dcid_.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  if (auto r = setup_server_tls(session_, s.credentials, s.alpn); !r) return r;
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, &client_hello_hook);
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);

  ngtcp2_cid scid{};
  scid.datalen = kServerCidLen;
  random_bytes({scid.data, scid.datalen});
  our_scid_.assign(scid.data, scid.data + scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, std::chrono::milliseconds(10000));
  ngtcp2_transport_params params;
  fill_params(params, s.idle_timeout);
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  params.stateless_reset_token_present = 1;
  random_bytes({params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN});
  auto cb = callbacks();
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return fail(ErrorKind::InvalidState, std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  watch_idle(s.idle_timeout, settings.initial_ts);
  return {};
}

void ConnectionCore::watch_idle(std::chrono::milliseconds idle, std::uint64_t start_ns) {
  idle_ns_ = idle.count() > 0 ? to_ns(idle) : UINT64_MAX;
  last_received_ns_ = start_ns;
}

std::uint64_t ConnectionCore::idle_deadline_locked() const {
  return idle_ns_ == UINT64_MAX ? UINT64_MAX : last_received_ns_ + idle_ns_;
}

std::vector<std::vector<std::uint8_t>> ConnectionCore::initial_routes() const { return {initial_dcid_, our_scid_}; }

StreamState* ConnectionCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

StreamState& ConnectionCore::add_stream(std::int64_t id, bool local) {
  std::unique_ptr<StreamState> st;
  if (spare_streams_.empty()) {
    st = std::make_unique<StreamState>();
  } else {
    // A fresh state, but the receive buffer keeps what it had grown to.
    st = std::move(spare_streams_.back());
    spare_streams_.pop_back();
    std::vector<std::uint8_t> rx = std::move(st->rx);
    *st = StreamState{};
    rx.clear();
    st->rx = std::move(rx);
  }
  st->id = id;
  st->local = local;
  st->bidi = ngtcp2_is_bidi_stream(id) != 0;
  st->can_read = st->bidi || !local;
  st->can_write = st->bidi || local;
  if (!st->can_read) st->read_done = true;
  auto& ref = *st;
  if (!local) ++peer_streams_held_[st->bidi ? 1 : 0];
  streams_[id] = std::move(st);
  ++streams_opened_;
  return ref;
}

std::optional<Result<StreamState*>> ConnectionCore::try_open_locked(bool bidi) {
  if (ended_) return std::unexpected(end_error_);
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;  // wait for the peer's credit
  if (rv != 0) return fail(ErrorKind::InvalidState, std::string("cannot open stream: ") + ngtcp2_strerror(rv));
  StreamState& st = add_stream(id, true);
  st.has_handle = true;
  return &st;
}

void ConnectionCore::receive(std::span<const std::uint8_t> packet) {
  std::lock_guard lk(m);
  if (ended_ || conn_ == nullptr) return;
  ngtcp2_pkt_info pi{};
  const std::uint64_t now = now_ns();
  tl_packet_decrypted = false;
  if (write_check_at_ == UINT64_MAX) {
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    if (info.bytes_in_flight > 0) write_check_at_ = now + kQuietTimerFloorNs;
  }
  ++received_since_write_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, packet.data(), packet.size(), now);
  if (rv != 0) {
    handle_liberr_locked(rv);
    return;
  }
  // The idle clock counts only what the library took as the peer's.
  if (tl_packet_decrypted) last_received_ns_ = now;
  if (!erase_later_.empty()) sweep_locked();
}

void ConnectionCore::flush() {
  std::lock_guard lk(m);
  flush_posted_ = false;
  flush_locked();
}

// A client mostly receives, and on a near link the library wants a packet acknowledged within an
// eighth of a round trip, microseconds: written after every batch, nearly every batch would send an
// acknowledgement of its own, a system call here and a wake-up at the peer. Held for kClientAckEvery
// packets, or the timer's quiet floor, they stay well within the delay this side announces. Our own
// data and the handshake go at once. Frames the peer wants answered come in packets that want an
// acknowledgement, and the answer goes with it; a loss of ours that a packet revealed is repaired
// by the next write, due within the floor (write_check_at_).
//
// When the batch brought stream data, the write waits for the executor's next turn, once the
// readers it woke have read: the streams they let go then go back to the peer in the same packet.
void ConnectionCore::flush_batch() {
  std::lock_guard lk(m);
  if (ended_ || conn_ == nullptr) return;
  const bool stream_data = std::exchange(stream_data_in_batch_, false);
  const bool waits = !handshake_done_ || !send_queue_.empty() || !datagrams_out_.empty() || !tx_pending_.empty() ||
                     received_since_write_ >= kClientAckEvery;
  if (!waits) {
    arm_timer_locked();
  } else if (stream_data) {
    post_flush_locked();
  } else {
    flush_locked();
  }
}

// Credit given back goes out at the executor's next turn: a reader taking many small messages
// in a row then announces it once, not in a packet per read. The library announces room only once
// a good part of a window has been read: a stream the peer finished needs none, and the
// connection's room is written for at a quarter of its window (less than the library waits for),
// not for every read.
void ConnectionCore::consume_locked(StreamState& s, std::size_t n) {
  if (ended_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  unannounced_read_ += n;
  if (s.fin_received && unannounced_read_ < kConnectionWindow / 4) return;
  unannounced_read_ = 0;
  post_flush_locked();
}

void ConnectionCore::read_finished_locked(StreamState& s) {
  s.read_done = true;
  maybe_erase_locked(s);
}

void ConnectionCore::append_locked(StreamState& s, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  // Appending inside the capacity never moves the bytes the library may still point at.
  if (!s.chunks.empty() && s.chunks.back().capacity() - s.chunks.back().size() >= data.size()) {
    s.chunks.back().insert(s.chunks.back().end(), data.begin(), data.end());
  } else {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(std::max(kNewChunk, data.size()));
    chunk.assign(data.begin(), data.end());
    s.chunks.push_back(std::move(chunk));
  }
  s.queued += data.size();
  enqueue_send_locked(s);
}

void ConnectionCore::enqueue_send_locked(StreamState& s) {
  if (s.in_send_queue || s.blocked || !s.has_unsent()) return;
  s.in_send_queue = true;
  send_queue_.push_back(s.id);
}

void ConnectionCore::stop_reading_locked(StreamState& s, std::uint64_t code) {
  if (!s.can_read || s.read_done) return;
  s.read_stopped = true;
  std::size_t unread = s.rx.size() - s.rx_off;
  s.rx.clear();
  s.rx.shrink_to_fit();
  s.rx_off = 0;
  s.readers.wake_all();
  if (ended_) {
    s.read_done = true;
    return;
  }
  const bool stop_sending = !s.fin_received && !s.reset_code;
  if (stop_sending) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
  // Bytes that arrived but were never read still count against the connection's window.
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  unannounced_read_ += unread;
  read_finished_locked(s);
  // A STOP_SENDING goes like credit given back, at the executor's next turn: a reader that drops
  // many streams in a row then sends one packet, not one per stream. A stream whose end had
  // arrived (a message read to its length, its end not looked at) has nothing for the peer but
  // its credit, which goes as every read's does (consume_locked, sweep_locked).
  if (stop_sending || unannounced_read_ >= kConnectionWindow / 4) {
    unannounced_read_ = 0;
    post_flush_locked();
  }
}

void ConnectionCore::reset_locked(StreamState& s, std::uint64_t code) {
  if (!s.can_write || s.write_reset || s.fin_sent) return;
  s.write_reset = true;
  s.writers.wake_all();
  if (ended_) return;
  ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
  flush_locked();
}

Result<void> ConnectionCore::queue_datagram_locked(std::span<const std::uint8_t> data, bool flush) {
  if (ended_) return std::unexpected(end_error_);
  if (data.size() > kMaxDatagramSize) {
    return fail(ErrorKind::InvalidArgument, "datagram larger than " + std::to_string(kMaxDatagramSize) + " bytes");
  }
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  if (peer == nullptr || peer->max_datagram_frame_size < data.size() + 8) {
    return fail(ErrorKind::InvalidArgument, "the peer does not take datagrams of this size");
  }
  // Unreliable by nature: a sender that outruns the path loses its oldest datagrams rather than
  // growing without bound.
  while (!datagrams_out_.empty() && datagram_out_bytes_ + data.size() > kDatagramBufferLimit) {
    pop_datagram_out();
    ++datagram_counts.dropped_unsent;
  }
  datagrams_out_.emplace_back(data.begin(), data.end());
  ++datagram_counts.queued;
  datagram_out_bytes_ += data.size();
  if (flush) flush_locked();
  return {};
}

void ConnectionCore::release_stream(StreamState* s) {
  std::lock_guard lk(m);
  release_locked(*s);
}

void ConnectionCore::release_locked(StreamState& s) {
  s.has_handle = false;
  // A dropped handle ends what it left open: what was written is finished cleanly, what was not
  // read is refused.
  if (s.can_read && !s.read_done) stop_reading_locked(s, 0);
  if (s.can_write && !ended_ && !s.fin_wanted && !s.write_reset && !s.stop_code && !s.closed) {
    s.fin_wanted = true;
    enqueue_send_locked(s);
    flush_locked();
  }
  maybe_erase_locked(s);
  sweep_locked();
}

bool ConnectionCore::take_whole_locked(StreamState& s, std::vector<std::uint8_t>& out) {
  if (!s.can_read || s.read_stopped || s.reset_code || !s.fin_received) return false;
  // What a handle would do: read every byte, see the end, and be dropped.
  const std::size_t n = s.rx.size() - s.rx_off;
  out.assign(s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_off), s.rx.end());
  s.rx.clear();
  s.rx_off = 0;
  consume_locked(s, n);
  if (!s.read_done) read_finished_locked(s);
  release_locked(s);
  return true;
}

bool ConnectionCore::take_datagram_locked(std::vector<std::uint8_t>& out) {
  if (datagrams_in.empty()) return false;
  std::vector<std::uint8_t> old = std::move(out);
  out = std::move(datagrams_in.front());
  datagrams_in.pop_front();
  datagram_bytes -= out.size();
  if (old.capacity() > 0 && old.capacity() <= kSpareBufferMax && spare_datagrams_.size() < kSpareDatagrams) {
    spare_datagrams_.push_back(std::move(old));
  }
  return true;
}

void ConnectionCore::maybe_erase_locked(StreamState& s) {
  if (s.has_handle) return;
  if (s.library_done() || ended_) erase_later_.push_back(s.id);
}

void ConnectionCore::sweep_locked() {
  if (flushing_ || erase_later_.empty()) return;
  // Swapped, not moved: both lists keep their room, and a stream let go costs no allocation.
  sweeping_.clear();
  sweeping_.swap(erase_later_);
  for (auto id : sweeping_) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->has_handle) continue;
    StreamState& s = *it->second;
    if (!s.library_done() && !ended_) continue;
    // The one place a stream leaves the table, once: a stream the peer opened makes room for
    // its next one here.
    const bool peer = !s.local;
    const std::size_t kind = s.bidi ? 1 : 0;
    if (spare_streams_.size() < kSpareStreams && s.rx.capacity() <= kSpareBufferMax && s.chunks.empty() &&
        s.readers.empty() && s.writers.empty()) {
      spare_streams_.push_back(std::move(it->second));
    }
    streams_.erase(it);
    if (!peer) continue;
    --peer_streams_held_[kind];
    if (ended_) continue;
    const bool first_owed = stream_credit_owed_[0] + stream_credit_owed_[1] == 0;
    if (first_owed) stream_credit_owed_since_ = now_ns();
    ++stream_credit_owed_[kind];
    if (first_owed) arm_timer_locked();  // the latest it is given back
  }
  if (give_stream_credit_locked(false)) post_flush_locked();
}

// A stream the peer may open again is given back once half the limit is owed, or once three
// quarters of it are taken, by streams still open here and streams let go but not given back yet,
// or at the latest kCreditHoldNs after the first of those was let go (the timer, or any packet that
// leaves before, takes it along). A feed that sends a message per stream then earns one update for
// dozens of streams, not a packet for each. Counting the streams still open here with those owed
// sent nearly every update: a batch of a quarter of the limit made its first stream let go call
// for one, and a feed of 25 streams a tick sent a packet every tick. The peer may open a quarter
// of the limit while the update travels before it waits, and a reader that falls behind (its
// streams held here) still gets the peer's streams back as soon as it lets them go.
bool ConnectionCore::give_stream_credit_locked(bool all) {
  if (ended_ || conn_ == nullptr) return false;
  bool gave = false;
  for (std::size_t kind = 0; kind < 2; ++kind) {
    const std::uint64_t owed = stream_credit_owed_[kind];
    if (owed == 0 || (!all && owed < kMaxStreams / 2 && owed + peer_streams_held_[kind] < kMaxStreams * 3 / 4)) continue;
    if (kind == 1) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, owed);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, owed);
    }
    stream_credit_owed_[kind] = 0;
    gave = true;
  }
  if (gave && stream_credit_owed_[0] + stream_credit_owed_[1] > 0) stream_credit_owed_since_ = now_ns();
  return gave;
}

void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(m);
  if (ended_) return;
  close_reason_.assign(reason);
  if (conn_ != nullptr && !ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(close_reason_.data()), close_reason_.size());
    send_close_locked(ccerr);
  }
  std::string text = "connection closed by this side";
  end_locked(CloseInfo{CloseInfo::By::Local, true, code, std::string(reason)}, Error{ErrorKind::Closed, text});
}

void ConnectionCore::send_close_locked(const ngtcp2_ccerr& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::uint8_t> buf(std::max<std::size_t>(NGTCP2_MAX_UDP_PAYLOAD_SIZE, kMaxUdpPayload));
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns());
  if (n > 0) io_->send(remote_, {buf.data(), static_cast<std::size_t>(n)});
}

void ConnectionCore::handle_liberr_locked(int rv) {
  if (ended_) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
    CloseInfo info;
    info.by = CloseInfo::By::Peer;
    info.application = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    std::string text = "connection closed by peer: " + std::string(info.application ? "application" : "transport") +
                       " code " + (info.application ? std::to_string(info.code) : hex(info.code));
    // The peer's reason phrase, up to 16 KB of anything, goes into our account of the close cut
    // short; CloseInfo keeps it whole, and whoever shows either cleans it.
    if (!info.reason.empty()) {
      text += " (" + info.reason.substr(0, kReasonInText) + (info.reason.size() > kReasonInText ? "..." : "") + ")";
    }
    ErrorKind kind = ErrorKind::Closed;
    if (!handshake_done_ && !info.application && info.code >= 0x100 && info.code <= 0x1ff) {
      kind = ErrorKind::Tls;
      text = "TLS handshake refused by peer: alert " + std::to_string(info.code - 0x100);
    }
    end_locked(info, Error{kind, text});
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end_locked(CloseInfo{CloseInfo::By::Timeout, false, 0, {}},
               Error{ErrorKind::Closed, "connection timed out: nothing received for the idle period"});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end_locked(CloseInfo{CloseInfo::By::Timeout, false, 0, {}},
               Error{ErrorKind::HandshakeTimeout, "QUIC handshake timed out"});
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    end_locked(CloseInfo{CloseInfo::By::Failure, false, 0, {}}, Error{ErrorKind::Closed, "connection dropped"});
    return;
  }
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  Error error{ErrorKind::Closed, std::string("QUIC error: ") + ngtcp2_strerror(rv)};
  if (refusal_) {
    // bad_certificate: the server learns why, and nothing else.
    ngtcp2_ccerr_set_tls_alert(&ccerr, 42, nullptr, 0);
    error = Error{ErrorKind::Refused, *refusal_};
  } else if (alpn_mismatch_) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, 120, nullptr, 0);
    error = Error{ErrorKind::Tls, "the server chose no matching application protocol (ALPN " + wanted_alpn_ + ")"};
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    error = Error{ErrorKind::Tls, std::string("TLS handshake failed: ") +
                                     gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))};
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  }
  if (!ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    send_close_locked(ccerr);
  }
  end_locked(CloseInfo{CloseInfo::By::Failure, false, ccerr.error_code, {}}, std::move(error));
}

void ConnectionCore::end_locked(CloseInfo info, Error error) {
  if (ended_) return;
  ended_ = true;
  close_info_ = std::move(info);
  end_error_ = std::move(error);
  timer_.cancel();
  waiters.wake_all();
  for (auto& [id, s] : streams_) {
    s->readers.wake_all();
    s->writers.wake_all();
    if (!s->has_handle) erase_later_.push_back(id);
  }
  datagrams_out_.clear();
  datagram_out_bytes_ = 0;
  send_queue_.clear();
  io_->connection_ended(*this);
}

// The library's next deadline moves with nearly every packet (acknowledgement delay, loss
// detection, the idle clock). Setting the system timer each time costs a system call per packet,
// more than reading the packet itself, so the timer is only moved when the deadline comes
// sooner than the one it is set for. A timer that fires before the library's deadline (which
// moved later meanwhile) is simply set again for it.
//
// While nothing waits to leave, the timer fires no sooner than kQuietTimerFloorNs from now. What
// falls due then is mostly the acknowledgement of a lone packet, which the library would send an
// eighth of a round trip later, a few microseconds on a near link: held to that, a feed's timer
// would fire after nearly every other packet, a wake-up of its own each time, where a little later
// the next packet's acknowledgement carries it along. The floor keeps such wake-ups to a couple of
// hundred a second at most, and every acknowledgement well within the 25 ms delay this side
// announces (the peer's loss timers allow for that much). The loss and idle timers, far longer, are
// no worse for it. While something waits to leave, the deadline is kept as it is: it then paces
// what we send.
void ConnectionCore::arm_timer_locked() {
  if (ended_) return;
  std::uint64_t expiry = std::min(ngtcp2_conn_get_expiry(conn_), idle_deadline_locked());
  const bool sending = !send_queue_.empty() || !datagrams_out_.empty() || !tx_pending_.empty();
  if (!sending && expiry != UINT64_MAX) expiry = std::max(expiry, now_ns() + kQuietTimerFloorNs);
  // Streams owed to the peer, and a write that may have a loss of ours to repair, keep their own
  // deadlines.
  if (stream_credit_owed_[0] + stream_credit_owed_[1] > 0) {
    expiry = std::min(expiry, stream_credit_owed_since_ + kCreditHoldNs);
  }
  expiry = std::min(expiry, write_check_at_);
  if (expiry == UINT64_MAX || expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  std::lock_guard lk(m);
  if (ended_) return;
  armed_expiry_ = UINT64_MAX;
  const std::uint64_t now = now_ns();
  if (now >= idle_deadline_locked()) {
    // Silently, as the protocol ends an idle connection: a peer that sends nothing is not there
    // to read a close.
    handle_liberr_locked(NGTCP2_ERR_IDLE_CLOSE);
    sweep_locked();
    return;
  }
  const bool credit_due = stream_credit_owed_[0] + stream_credit_owed_[1] > 0 &&
                          now >= stream_credit_owed_since_ + kCreditHoldNs;
  if (now < ngtcp2_conn_get_expiry(conn_) && !credit_due && now < write_check_at_) {
    // Set for a deadline that has since moved later.
    arm_timer_locked();
    return;
  }
  // Whatever leaves now takes the streams owed along.
  give_stream_credit_locked(true);
  if (now < ngtcp2_conn_get_expiry(conn_)) {
    flush_locked();
    sweep_locked();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    handle_liberr_locked(rv);
  } else {
    flush_locked();
  }
  sweep_locked();
}

void ConnectionCore::on_writable() {
  std::lock_guard lk(m);
  if (ended_ || tx_pending_.empty()) return;
  auto pending = std::move(tx_pending_);
  tx_pending_.clear();
  if (!send_packet_locked(pending)) return;
  flush_locked();
}

bool ConnectionCore::send_packet_locked(std::span<const std::uint8_t> pkt) {
  auto ec = io_->send(remote_, pkt);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    // Keep it: a dropped packet would cost a retransmission timeout.
    tx_pending_.assign(pkt.begin(), pkt.end());
    io_->wait_writable([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_writable();
    });
    return false;
  }
  // Other send errors are treated as loss; the protocol's own recovery covers them.
  return true;
}

std::atomic<std::uint64_t> g_dropped_unread{0};  // every connection's, for datagrams_dropped_unread_total()

void ConnectionCore::note_unread_dropped(std::uint64_t n) {
  datagram_counts.dropped_unread += n;
  g_dropped_unread.fetch_add(n, std::memory_order_relaxed);
}

void ConnectionCore::pop_datagram_out() {
  datagram_out_bytes_ -= datagrams_out_.front().size();
  datagrams_out_.pop_front();
  datagram_misses_ = 0;
}

int ConnectionCore::write_datagram_locked(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* buf,
                                          std::size_t max, std::uint64_t ts) {
  auto& d = datagrams_out_.front();
  ngtcp2_vec v{d.data(), d.size()};
  int accepted = 0;
  auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, max, &accepted,
                                       NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
  if (accepted) {
    pop_datagram_out();
  } else if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
    // The peer takes no datagrams, or none this large: it can never go.
    pop_datagram_out();
    ++datagram_counts.dropped_unsent;
    return NGTCP2_ERR_WRITE_MORE;  // nothing written: go on with the packet
  } else if (n > 0 && ++datagram_misses_ >= kDatagramMissLimit) {
    // Packets keep leaving without it. What is queued always fits an empty packet, so this only
    // guards against one that never fits holding back everything behind it.
    pop_datagram_out();
    ++datagram_counts.dropped_unsent;
  }
  // 0 with nothing accepted: the congestion window or pacing holds every packet back for now.
  // The datagram keeps its place until the next write.
  return static_cast<int>(n);
}

void ConnectionCore::flush_locked() {
  if (ended_ || conn_ == nullptr || flushing_ || !tx_pending_.empty()) return;
  flushing_ = true;
  write_check_at_ = UINT64_MAX;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = now_ns();
  const std::size_t max = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), tx_buf_.size());
  const std::size_t budget = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max);
  std::size_t packets = 0;
  bool more_later = false;
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  // A packet of ours leaves anyway (our data, or the acknowledgement ten packets call for): the
  // streams owed go with it.
  if (!send_queue_.empty() || !datagrams_out_.empty() || received_since_write_ >= kClientAckEvery) {
    give_stream_credit_locked(true);
  }

  while (!ended_) {
    if (packets >= budget) {
      more_later = true;
      break;
    }
    std::int64_t nwrite = 0;
    if (!datagrams_out_.empty()) {
      nwrite = write_datagram_locked(ps, pi, tx_buf_.data(), max, ts);
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      // The next stream with something to send, round robin.
      StreamState* s = nullptr;
      while (!send_queue_.empty()) {
        StreamState* cand = find(send_queue_.front());
        if (cand != nullptr && cand->has_unsent() && !cand->blocked) {
          bool data_left = cand->sent < cand->queued;
          if (data_left && ngtcp2_conn_get_max_data_left(conn_) == 0) break;  // connection window full
          s = cand;
          break;
        }
        if (cand != nullptr) cand->in_send_queue = false;
        send_queue_.pop_front();
      }
      std::size_t nvec = 0;
      std::uint32_t flags = 0;
      std::int64_t sid = -1;
      if (s != nullptr) {
        sid = s->id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::uint64_t off = s->chunks_base;
        for (auto& chunk : s->chunks) {
          std::uint64_t end = off + chunk.size();
          if (end > s->sent && nvec < vecs.size()) {
            std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
            vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          }
          off = end;
        }
        bool reaches_end = nvec == 0 || vecs[nvec - 1].base + vecs[nvec - 1].len ==
                                            s->chunks.back().data() + s->chunks.back().size();
        if (s->fin_wanted && reaches_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data(), max, &ndatalen, flags, sid,
                                         vecs.data(), nvec, ts);
      if (s != nullptr && ndatalen >= 0) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
        // Round robin: the stream goes to the back of the queue.
        if (!send_queue_.empty() && send_queue_.front() == s->id) {
          send_queue_.pop_front();
          if (s->has_unsent()) {
            send_queue_.push_back(s->id);
          } else {
            s->in_send_queue = false;
          }
        }
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (s != nullptr && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          s->in_send_queue = false;
          send_queue_.pop_front();
          continue;
        }
        if (s != nullptr && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          // The peer asked us to stop (the library has reset our half) or the stream is gone.
          if (!s->stop_code) s->stop_code = 0;
          s->in_send_queue = false;
          send_queue_.pop_front();
          s->writers.wake_all();
          continue;
        }
      }
    }
    if (nwrite < 0) {
      flushing_ = false;
      handle_liberr_locked(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    ++packets;
    received_since_write_ = 0;
    if (!send_packet_locked({tx_buf_.data(), static_cast<std::size_t>(nwrite)})) break;
  }
  flushing_ = false;
  if (ended_) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer_locked();
  if (more_later) post_flush_locked();
}

void ConnectionCore::post_flush_locked() {
  if (flush_posted_) return;
  flush_posted_ = true;
  boost::asio::post(ex_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

boost::asio::awaitable<Result<void>> ConnectionCore::wait_handshake(rt::detail::Deadline deadline) {
  auto attempt = [this](rt::detail::Wake last) -> std::optional<Result<void>> {
    if (handshake_done_) return Result<void>{};
    if (ended_) return std::unexpected(end_error_);
    if (last == rt::detail::Wake::TimedOut) return fail(ErrorKind::HandshakeTimeout, "QUIC handshake timed out");
    return std::nullopt;
  };
  co_return co_await rt::detail::wait_async<Result<void>>(m, waiters, attempt, deadline);
}

ConnectionOwner::~ConnectionOwner() {
  if (core) core->close(0, "");
}

}  // namespace corvex::quic::detail

namespace corvex::quic {
std::uint64_t datagrams_dropped_unread_total() { return detail::g_dropped_unread.load(std::memory_order_relaxed); }
}  // namespace corvex::quic
