#pragma once
// Inside of quic/: the protocol state of one connection (ngtcp2 + GnuTLS) shared by the client and
// the test server. Not for use outside this folder.
//
// One mutex guards everything of a connection. ngtcp2 calls back synchronously from inside
// read_pkt / writev / handle_expiry, always with that mutex held, so the callbacks touch the
// state freely but never call back into those three (the library forbids it).

#include "quic/certificate.h"
#include "quic/connection.h"
#include "quic/error.h"
#include "runtime/waiter.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/gnutls.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace corvex::quic::detail {

using boost::asio::ip::udp;

std::uint64_t now_ns();
void random_bytes(std::span<std::uint8_t> out);

// Where a connection's packets leave: the client's own socket or the server's shared one.
class PacketIo {
 public:
  virtual ~PacketIo() = default;
  // Sends one datagram; would_block when the socket buffer is full (then wait_writable).
  virtual boost::system::error_code send(const udp::endpoint& to, std::span<const std::uint8_t> data) = 0;
  virtual void wait_writable(std::function<void()> ready) = 0;
  // The socket's receive buffer as granted (client); 0 where it is not the connection's own.
  virtual std::size_t receive_buffer_size() const { return 0; }
  // The connection has ended: a client closes its socket, a server forgets the connection.
  virtual void connection_ended(ConnectionCore&) {}
  // Server only: connection ids to route to the connection, and its completed handshake.
  virtual void add_route(std::span<const std::uint8_t>, const std::shared_ptr<ConnectionCore>&) {}
  virtual void remove_route(std::span<const std::uint8_t>) {}
  virtual void handshake_completed(const std::shared_ptr<ConnectionCore>&) {}
};

struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  bool bidi = false;
  bool can_read = false;
  bool can_write = false;
  bool has_handle = false;  // a Stream (or the accept queue) refers to it
  bool closed = false;      // the library has closed it

  // Receiving half: rx[rx_off..] is what arrived and was not read yet.
  std::vector<std::uint8_t> rx;
  std::size_t rx_off = 0;
  bool fin_received = false;
  bool read_stopped = false;
  bool read_done = false;  // end of stream reached, stopped or reset: nothing more to read
  std::optional<std::uint64_t> reset_code;
  rt::detail::WaitList readers;

  // Sending half: chunks hold [chunks_base, queued); the library points into them until acked. A
  // chunk's bytes stay where they are when the list grows (a vector's move keeps its buffer), and a
  // list that was never written to holds no memory: most streams of a feed are only read.
  std::vector<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;
  std::uint64_t queued = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool write_reset = false;
  bool blocked = false;  // the peer's flow control holds it back
  bool in_send_queue = false;
  std::optional<std::uint64_t> stop_code;  // the peer asked us to stop sending
  rt::detail::WaitList writers;

  // Nothing more will come of it from the library: it closed the stream, or the peer reset a
  // stream that only it sends on. The library keeps such a reset stream (it never calls
  // stream_close for it), but it delivers nothing more on it, and its credit is ours to give back.
  bool library_done() const { return closed || (!local && !bidi && reset_code.has_value()); }

  bool has_unsent() const {
    return !write_reset && !stop_code && (sent < queued || (fin_wanted && !fin_sent));
  }
};

struct ClientSettings {
  std::string alpn;
  std::string server_name;
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  CertificateCheck check_certificate;
  std::chrono::milliseconds keep_alive{0};  // 0: no keep-alive pings
};

struct ServerSettings {
  std::vector<std::string> alpn;
  gnutls_certificate_credentials_t credentials = nullptr;  // owned by the server
  std::chrono::milliseconds idle_timeout{30000};
  std::array<std::uint8_t, 32> reset_secret{};
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class Role { Client, Server };
  static constexpr std::size_t kServerCidLen = 18;

  ConnectionCore(boost::asio::any_io_executor ex, Role role, std::shared_ptr<PacketIo> io);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  Result<void> init_client(const ClientSettings& s, const udp::endpoint& local, const udp::endpoint& remote);
  Result<void> init_server(const ServerSettings& s, const ngtcp2_pkt_hd& hd, const udp::endpoint& local,
                           const udp::endpoint& remote);
  // The connection ids the server routes to this connection right after creation.
  std::vector<std::vector<std::uint8_t>> initial_routes() const;

  // One received packet (lock taken inside); flush() or flush_batch() afterwards, once per batch.
  void receive(std::span<const std::uint8_t> packet);
  void flush();
  // After a batch of received packets: writes at once what waits to leave, but an acknowledgement
  // alone only once kClientAckEvery packets call for it; else the timer takes it (see
  // arm_timer_locked).
  void flush_batch();

  // Waits for the handshake (client); the error when it fails.
  boost::asio::awaitable<Result<void>> wait_handshake(rt::detail::Deadline deadline);

  // For the public handles.
  // A new local stream, nullopt while the peer's stream limit is reached (m held).
  std::optional<Result<StreamState*>> try_open_locked(bool bidi);
  void close(std::uint64_t code, std::string_view reason);
  void release_stream(StreamState* s);
  // With m held: a stream the peer finished, read to its end into out and let go at once, as a
  // handle reading it whole and then dropped would. False, and nothing done, while it is still on
  // its way, or when it was reset or stopped: it is then for a handle to read.
  bool take_whole_locked(StreamState& s, std::vector<std::uint8_t>& out);
  // With m held: the oldest received datagram into out, whose old buffer is kept for a later one.
  bool take_datagram_locked(std::vector<std::uint8_t>& out);

  std::mutex m;
  rt::detail::WaitList waiters;  // handshake, stream credit, accept queues, datagrams, the end

  // State read by the handles (under m).
  bool ended() const { return ended_; }
  const Error& end_error() const { return end_error_; }
  const CloseInfo& close_info() const { return close_info_; }
  std::deque<StreamState*> incoming_bidi;
  std::deque<StreamState*> incoming_uni;
  std::deque<std::vector<std::uint8_t>> datagrams_in;
  std::size_t datagram_bytes = 0;
  DatagramCounts datagram_counts;  // what the queues took in and what they had to drop
  StreamCounts stream_counts() const { return {streams_opened_, streams_closed_, streams_.size()}; }

  udp::endpoint remote() const { return remote_; }
  udp::endpoint local() const { return local_; }
  const PacketIo& packet_io() const { return *io_; }
  std::string alpn;
  std::string requested_server_name;
  std::vector<std::uint16_t> client_signature_schemes;

  // With m held: n received datagrams dropped before they were read.
  void note_unread_dropped(std::uint64_t n);

  // Helpers used by the handles, with m held.
  void consume_locked(StreamState& s, std::size_t n);
  void read_finished_locked(StreamState& s);
  void append_locked(StreamState& s, std::span<const std::uint8_t> data);
  void enqueue_send_locked(StreamState& s);
  void stop_reading_locked(StreamState& s, std::uint64_t code);
  void reset_locked(StreamState& s, std::uint64_t code);
  // flush false: the caller queues more and flushes once after the last.
  Result<void> queue_datagram_locked(std::span<const std::uint8_t> data, bool flush = true);
  void flush_locked();
  void post_flush_locked();  // a flush at the executor's next turn

 private:
  friend struct Callbacks;

  ngtcp2_callbacks callbacks() const;
  void fill_settings(ngtcp2_settings& settings, std::chrono::milliseconds handshake_timeout);
  void fill_params(ngtcp2_transport_params& params, std::chrono::milliseconds idle_timeout);
  void watch_idle(std::chrono::milliseconds idle, std::uint64_t start_ns);
  std::uint64_t idle_deadline_locked() const;
  void set_paths(const udp::endpoint& local, const udp::endpoint& remote);

  StreamState* find(std::int64_t id);
  StreamState& add_stream(std::int64_t id, bool local);
  void release_locked(StreamState& s);
  void maybe_erase_locked(StreamState& s);
  void sweep_locked();
  // Gives the peer back the streams it may open again: all that are owed, or only those of a
  // kind whose owed and still open streams reach a quarter of the limit. True when any was given: it
  // leaves with the next packet written.
  bool give_stream_credit_locked(bool all);

  // Ending.
  void handle_liberr_locked(int rv);
  void send_close_locked(const ngtcp2_ccerr& ccerr);
  void end_locked(CloseInfo info, Error error);
  void arm_timer_locked();
  void on_timer();
  void on_writable();
  bool send_packet_locked(std::span<const std::uint8_t> pkt);
  void pop_datagram_out();
  int write_datagram_locked(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* buf, std::size_t max,
                            std::uint64_t ts);

  boost::asio::any_io_executor ex_;
  Role role_;
  std::shared_ptr<PacketIo> io_;
  boost::asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = UINT64_MAX;
  // The idle period, counted strictly from the last packet received: the library restarts its own
  // idle timer also when it sends a ping, which would let a dead peer go unnoticed for a ping
  // interval longer.
  std::uint64_t idle_ns_ = UINT64_MAX;
  std::uint64_t last_received_ns_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t own_credentials_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  const ServerSettings* server_ = nullptr;  // server connections: the server's settings
  std::array<std::uint8_t, 32> reset_secret_{};
  std::vector<std::uint8_t> initial_dcid_;  // server: the client's first destination id
  std::vector<std::uint8_t> our_scid_;
  std::string wanted_alpn_;
  std::string server_name_;
  CertificateCheck check_certificate_;
  std::optional<std::string> refusal_;  // the certificate check refused the server

  udp::endpoint local_;
  udp::endpoint remote_;
  ngtcp2_sockaddr_union local_addr_{};
  ngtcp2_sockaddr_union remote_addr_{};
  ngtcp2_path path_{};

  bool handshake_done_ = false;
  bool alpn_mismatch_ = false;
  bool ended_ = false;
  CloseInfo close_info_;
  Error end_error_;
  ngtcp2_ccerr app_close_{};
  std::string close_reason_;  // kept alive while the close packet is written

  std::unordered_map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  // Streams and datagram buffers that were let go, kept for the next ones: a feed opens a stream
  // or sends a datagram per message, and these spare an allocation and a free for each.
  std::vector<std::unique_ptr<StreamState>> spare_streams_;
  std::vector<std::vector<std::uint8_t>> spare_datagrams_;
  std::uint64_t streams_opened_ = 0;
  std::uint64_t streams_closed_ = 0;  // by the library
  std::deque<std::int64_t> send_queue_;
  std::vector<std::int64_t> erase_later_;
  std::vector<std::int64_t> sweeping_;  // erase_later_ as sweep_locked() took it
  std::deque<std::vector<std::uint8_t>> datagrams_out_;
  std::size_t datagram_out_bytes_ = 0;
  // Packets that left without the first queued datagram in a row, before it is given up.
  static constexpr int kDatagramMissLimit = 8;
  int datagram_misses_ = 0;

  std::vector<std::uint8_t> tx_buf_;
  std::vector<std::uint8_t> tx_pending_;  // a packet the socket could not take yet
  bool flushing_ = false;
  bool flush_posted_ = false;
  // Packets received since a packet of ours last left; whether the packets read since the last
  // flush_batch() carried stream data; and the latest the next write comes when packets of ours
  // were in flight as one arrived (it may have declared them lost, and what repairs that waits).
  std::size_t received_since_write_ = 0;
  bool stream_data_in_batch_ = false;
  std::uint64_t write_check_at_ = UINT64_MAX;
  // Bytes read by streams that may not have been announced to the peer as room yet.
  std::uint64_t unannounced_read_ = 0;

  // Streams the peer opened, by kind (0 one-way, 1 two-way): in our table now, and let go but
  // not yet given back to the peer as room for another; since when the oldest of those is owed.
  std::array<std::uint64_t, 2> peer_streams_held_{};
  std::array<std::uint64_t, 2> stream_credit_owed_{};
  std::uint64_t stream_credit_owed_since_ = 0;
};

struct ConnectionOwner {
  explicit ConnectionOwner(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ~ConnectionOwner();
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;
  std::shared_ptr<ConnectionCore> core;
};

// Wraps a core for the public API.
Connection make_connection(std::shared_ptr<ConnectionCore> core);

}  // namespace corvex::quic::detail
