#pragma once
// One QUIC connection and its streams, the same for both ends: the client (quic/client.h) and the
// test server (quic/server.h) hand out these handles.
//
// Everything here is safe to call from any thread and any coroutine: a connection keeps its
// protocol state behind one mutex, and every wait parks the calling coroutine until the state it
// waits for changes. Every wait is cancel-safe (a cancelled wait consumes nothing), so a wait can
// be raced against others with Asio's awaitable operators, or polled through the select sources
// (`datagram_source()`, `uni_stream_source()`) with rt::select_biased.
//
// Handles are cheap to copy and share one connection. When the last Connection and Stream handle
// of a connection are gone, the connection is closed with application code 0 and no reason.
//
// Flow control: received bytes are buffered until read; reading them is what gives the peer its
// credit back, so a reader that stops reading stops the peer (and the peer's window bounds what
// is buffered here). Writes wait while more than kSendBufferLimit bytes of the stream are
// unacknowledged, so a writer cannot outrun the network by more than that.

#include "quic/error.h"
#include "runtime/waiter.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::quic {

namespace detail {
class ConnectionCore;
struct StreamState;
struct ConnectionOwner;
}  // namespace detail

class Connection;
namespace detail {
Connection make_connection(std::shared_ptr<ConnectionCore> core);
}

// Unacknowledged bytes one stream may hold before write() waits.
inline constexpr std::size_t kSendBufferLimit = 1024 * 1024;
// Queued received datagrams, in bytes; the oldest are dropped beyond it.
inline constexpr std::size_t kDatagramBufferLimit = 1'250'000;
// The receive buffer a client asks of the system for its socket. A feed sends in bursts, and what
// arrives while the program is busy elsewhere must wait in the socket rather than be lost there.
inline constexpr std::size_t kReceiveBufferWanted = 8 * 1024 * 1024;
// Largest datagram send_datagram() takes: it must fit one packet before path MTU discovery.
inline constexpr std::size_t kMaxDatagramSize = 1100;

// A connection's datagram queues. Datagrams are unreliable: a full queue drops its oldest, and a
// reader that falls behind must be able to see how much it lost.
struct DatagramCounts {
  std::uint64_t received = 0;        // arrived from the peer
  std::uint64_t dropped_unread = 0;  // arrived, then dropped from a full receive queue before being read
  std::uint64_t queued = 0;          // queued by send_datagram(s)
  std::uint64_t dropped_unsent = 0;  // queued, then dropped before leaving (a full send queue, or one that never fits)
};

// A connection's streams as the library and this side hold them. A stream the peer has finished
// is let go by the library; the connection's own table keeps it only while a handle refers to it.
struct StreamCounts {
  std::uint64_t opened = 0;  // by either side, since the connection started
  std::uint64_t closed = 0;  // of those, the ones the library has let go
  std::size_t held = 0;      // in the connection's own table now
};

// Datagrams dropped unread by every connection of this process since it started.
std::uint64_t datagrams_dropped_unread_total();

// How a connection ended.
struct CloseInfo {
  enum class By { Local, Peer, Timeout, Failure };
  By by = By::Local;
  bool application = false;  // the code is an application code (else a transport code)
  std::uint64_t code = 0;
  std::string reason;
};

// One stream: bidirectional (either side opened it) or unidirectional (then only one half works).
// Move-only. Dropping a handle that still has open halves finishes the sending half (a clean end
// of what was written) and stops the receiving half (the peer is told to stop sending).
class Stream {
 public:
  Stream() = default;
  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Reads what has arrived, up to buf.size() bytes, waiting until at least one byte is there.
  // 0 means the peer finished the stream and every byte was read. Errors: the peer reset the
  // stream (ErrorKind::StreamReset), the connection ended (ErrorKind::Closed), the stream has no
  // receiving half or it was stopped (ErrorKind::InvalidState). An empty buf returns 0 at once.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);

  // The same without waiting: nothing while no byte has arrived and the stream has not ended.
  std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf);

  // Reads exactly buf.size() bytes. The end of the stream before that is an error
  // (ErrorKind::Finished) and the bytes read so far are lost.
  boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf);

  // Queues all of data for sending, waiting whenever the stream holds kSendBufferLimit bytes
  // that the peer has not acknowledged. Completes once everything is queued, not when it has
  // arrived. Errors: the peer asked us to stop (ErrorKind::StreamStopped), the connection ended,
  // the sending half was already finished or reset (ErrorKind::InvalidState).
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Result<void>> write(std::string_view text);

  // Ends the sending half cleanly after what was written. Idempotent.
  Result<void> finish();
  // Abandons the sending half at once (RESET_STREAM with code); unsent data is discarded.
  void reset(std::uint64_t code);
  // Tells the peer to stop sending (STOP_SENDING with code) and drops what was not read.
  void stop_reading(std::uint64_t code);

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::ConnectionOwner> owner, detail::StreamState* state)
      : owner_(std::move(owner)), state_(state) {}
  void release();

  std::shared_ptr<detail::ConnectionOwner> owner_;
  detail::StreamState* state_ = nullptr;  // owned by the connection; kept while this handle lives
};

// A select source (rt::select_biased) that is ready when the matching receive call would
// complete at once: something is queued, or the connection has ended.
class Source {
 public:
  bool select_arm(const std::shared_ptr<rt::detail::Waiter>& w, rt::detail::Deadline& earliest);
  void select_disarm(const std::shared_ptr<rt::detail::Waiter>& w);

 private:
  friend class Connection;
  Source(std::shared_ptr<detail::ConnectionOwner> owner, int which) : owner_(std::move(owner)), which_(which) {}
  std::shared_ptr<detail::ConnectionOwner> owner_;
  int which_;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return owner_ != nullptr; }

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  boost::asio::awaitable<Result<Stream>> open_bidi_stream();
  // Opens a unidirectional (send-only) stream, waiting likewise.
  boost::asio::awaitable<Result<Stream>> open_uni_stream();
  // The next stream the peer opened, in the order they were opened.
  boost::asio::awaitable<Result<Stream>> accept_bidi_stream();
  boost::asio::awaitable<Result<Stream>> accept_uni_stream();
  // The same without waiting: nothing when none is queued (or the connection has ended).
  std::optional<Stream> try_accept_uni_stream();
  // For a peer that sends a message per stream: the next stream it opened, read whole into
  // `whole` when all of it has arrived (its end included) and let go at once, as reading it to
  // its end through a handle and dropping that would, with one look at the connection instead of
  // one per read. A stream still on its way, or reset, comes back as a handle to be read as
  // usual. Nothing when none is queued (or the connection has ended).
  struct AcceptedUniStream {
    bool read_whole = false;  // its bytes are in `whole`; there is no handle
    Stream stream;            // otherwise
  };
  std::optional<AcceptedUniStream> try_accept_uni_stream_whole(std::vector<std::uint8_t>& whole);

  // The next received datagram (the oldest still queued).
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> recv_datagram();
  // The same without waiting: nothing when none is queued (or the connection has ended).
  std::optional<std::vector<std::uint8_t>> try_recv_datagram();
  // The same into `out`, whose old buffer the connection keeps for a later datagram: a reader
  // that passes the same vector every time takes datagrams without an allocation each. False
  // when none is queued.
  bool try_recv_datagram(std::vector<std::uint8_t>& out);
  // Queues one unreliable datagram (at most kMaxDatagramSize bytes). Errors: too large, the peer
  // does not take datagrams (ErrorKind::InvalidArgument), the connection ended.
  Result<void> send_datagram(std::span<const std::uint8_t> data);
  // Queues several at once, written together (packed several to a packet where they fit). The
  // first error is reported; the others are queued regardless.
  Result<void> send_datagrams(std::span<const std::span<const std::uint8_t>> batch);

  DatagramCounts datagram_counts() const;
  StreamCounts stream_counts() const;

  // Ready when recv_datagram() / accept_uni_stream() would complete at once.
  Source& datagram_source();
  Source& uni_stream_source();

  // Closes the connection with an application error code and a reason (sent to the peer).
  // Every waiting call ends with ErrorKind::Closed. Does nothing once the connection has ended.
  void close(std::uint64_t code, std::string_view reason);

  // Waits until the connection has ended (closed by either side, timed out or failed).
  boost::asio::awaitable<CloseInfo> closed();

  // True once the connection has ended for any reason.
  bool is_closed() const;
  // How it ended; empty while it is open.
  std::optional<CloseInfo> close_info() const;
  // The error every call reports after the end; empty while it is open.
  std::optional<Error> error() const;

  boost::asio::ip::udp::endpoint remote_endpoint() const;
  boost::asio::ip::udp::endpoint local_endpoint() const;
  // Client side: the receive buffer the system granted the connection's socket, in bytes as the
  // system counts them (which includes its own bookkeeping per packet); 0 on the server side.
  std::size_t receive_buffer_size() const;
  // The application protocol both sides agreed on.
  std::string alpn() const;
  // Server side: the TLS server name the client sent (empty when it sent none).
  std::string requested_server_name() const;
  // Server side: the signature schemes the client announced, in its order (TLS code points).
  std::vector<std::uint16_t> client_signature_schemes() const;

 private:
  friend Connection detail::make_connection(std::shared_ptr<detail::ConnectionCore> core);
  explicit Connection(std::shared_ptr<detail::ConnectionOwner> owner);
  std::optional<AcceptedUniStream> try_accept_uni_stream_whole(std::vector<std::uint8_t>* whole);
  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<Source> datagrams_;
  std::shared_ptr<Source> uni_streams_;
};

}  // namespace corvex::quic
