/*
 * Puts the public Stream, Source and Connection handles on top of one shared ConnectionCore. Every
 * call takes the core's mutex `m`. Each waiting call hands rt::detail::wait_async an attempt
 * lambda, which returns nothing to keep waiting and a result to finish, together with a waiter
 * list: a stream's readers or writers, or the connection's waiters, which the core's callbacks
 * wake. Stream handles hold the ConnectionOwner plus a raw StreamState pointer, and give the state
 * back through release_stream when moved over or destroyed. Reads give credit back through
 * consume_locked, and writes post one flush for the executor's next turn.
 */
#include "quic/connection.h"

#include "quic/connection_core.h"

#include <algorithm>
#include <cstring>

namespace corvex::quic {

using detail::ConnectionCore;
using detail::StreamState;
using rt::detail::Wake;

namespace {

// Values of Source::which_: which queue select_arm looks at.
enum SourceKind { kDatagrams = 0, kUniStreams = 1 };

// Checks the half's own state first, in this order, and only then falls back to the connection's
// end error. A stream reset by the peer on a connection that has since ended therefore still
// reports StreamReset.
Error stream_error(const ConnectionCore& core, const StreamState& s, bool reading) {
  if (reading) {
    if (!s.can_read) return {ErrorKind::InvalidState, "stream has no receiving half"};
    if (s.read_stopped) return {ErrorKind::InvalidState, "reading of the stream was stopped"};
    if (s.reset_code) return {ErrorKind::StreamReset, "stream reset by peer (code " + std::to_string(*s.reset_code) + ")"};
  } else {
    if (!s.can_write) return {ErrorKind::InvalidState, "stream has no sending half"};
    if (s.stop_code) return {ErrorKind::StreamStopped, "peer stopped the stream (code " + std::to_string(*s.stop_code) + ")"};
    if (s.write_reset) return {ErrorKind::InvalidState, "sending half was reset"};
    if (s.fin_wanted) return {ErrorKind::InvalidState, "sending half already finished"};
  }
  return core.end_error();
}

}  // namespace

// ---- Stream ----

Stream::Stream(Stream&& o) noexcept : owner_(std::move(o.owner_)), state_(std::exchange(o.state_, nullptr)) {}

// Releases the current stream before taking over o's, so it is handed back to the core and not
// leaked; the self-check keeps a self-move from releasing its own state.
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    state_ = std::exchange(o.state_, nullptr);
  }
  return *this;
}

Stream::~Stream() { release(); }

// A moved-from handle has a null state and gives nothing back. Clearing both members makes a later
// release, such as the destructor's after a move-assignment, do nothing.
void Stream::release() {
  if (state_ != nullptr && owner_) owner_->core->release_stream(state_);
  state_ = nullptr;
  owner_.reset();
}

// -1 only for an empty handle; QUIC stream ids are never negative.
std::int64_t Stream::id() const { return state_ != nullptr ? state_->id : -1; }

namespace {

// One look at what a stream holds for its reader (the connection's mutex held): what was there,
// the end of the stream (0), an error, or nothing yet.
std::optional<Result<std::size_t>> take_received(ConnectionCore& core, StreamState& s, std::span<std::uint8_t> buf) {
  // A stopped or read-less stream errors even for an empty buffer.
  if (!s.can_read || s.read_stopped) return std::unexpected(stream_error(core, s, true));
  if (buf.empty()) return std::size_t{0};
  std::size_t avail = s.rx.size() - s.rx_off;
  if (avail > 0) {
    std::size_t n = std::min(avail, buf.size());
    std::memcpy(buf.data(), s.rx.data() + s.rx_off, n);
    s.rx_off += n;
    // Fully read: clearing keeps the capacity for the next data. Otherwise the buffer is compacted
    // once at least 256 KiB was read and that is half or more of it: for example, 300 KiB read out
    // of 600 KiB erases those 300 KiB, while 200 KiB read is left in place.
    if (s.rx_off == s.rx.size()) {
      s.rx.clear();
      s.rx_off = 0;
    } else if (s.rx_off >= 256 * 1024 && s.rx_off * 2 >= s.rx.size()) {
      // Compact now and then so a steadily fed buffer does not grow without end.
      s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_off));
      s.rx_off = 0;
    }
    // Gives the peer n bytes of stream and connection credit back.
    core.consume_locked(s, n);
    return n;
  }
  // Bytes already buffered are handed out before a reset is reported.
  if (s.reset_code) return std::unexpected(stream_error(core, s, true));
  if (s.fin_received) {
    // Marks the read side done once; later reads keep returning 0.
    if (!s.read_done) core.read_finished_locked(s);
    return std::size_t{0};
  }
  // Nothing yet: the caller parks on the stream's readers until recv_stream_data, stream_close or
  // the end wakes them.
  if (core.ended()) return std::unexpected(core.end_error());
  return std::nullopt;
}

}  // namespace

// Core and state are copied into locals so the parked wait does not depend on this handle's
// members.
boost::asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
  if (state_ == nullptr) co_return fail(ErrorKind::InvalidState, "empty stream handle");
  auto core = owner_->core;
  StreamState* s = state_;
  auto attempt = [&](Wake) { return take_received(*core, *s, buf); };
  co_return co_await rt::detail::wait_async<Result<std::size_t>>(core->m, s->readers, attempt);
}

std::optional<Result<std::size_t>> Stream::try_read_some(std::span<std::uint8_t> buf) {
  if (state_ == nullptr) return fail(ErrorKind::InvalidState, "empty stream handle");
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  return take_received(core, *state_, buf);
}

// An empty buf succeeds at once. Bytes copied before an early end stay in buf, but the call
// reports only the error.
boost::asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      co_return fail(ErrorKind::Finished, "stream ended after " + std::to_string(got) + " of " +
                                              std::to_string(buf.size()) + " bytes");
    }
    got += *n;
  }
  co_return Result<void>{};
}

// Each attempt queues only the room left under kSendBufferLimit. For example, with 900 KiB
// unacknowledged and 500 KiB to write, 124 KiB is queued, then the loop waits until
// acked_stream_data_offset frees room and wakes the writers.
boost::asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  if (state_ == nullptr) co_return fail(ErrorKind::InvalidState, "empty stream handle");
  auto core = owner_->core;
  StreamState* s = state_;
  std::size_t done = 0;
  // A do-while, so an empty write still makes one attempt and reports a stopped, finished or ended
  // stream.
  do {
    auto attempt = [&](Wake) -> std::optional<Result<std::size_t>> {
      if (!s->can_write || s->stop_code || s->write_reset || s->fin_wanted || core->ended()) {
        return std::unexpected(stream_error(*core, *s, false));
      }
      std::uint64_t unacked = s->queued - s->acked;
      if (unacked >= kSendBufferLimit) return std::nullopt;
      std::size_t n = std::min<std::size_t>(data.size() - done, kSendBufferLimit - static_cast<std::size_t>(unacked));
      core->append_locked(*s, data.subspan(done, n));
      // Written out at the executor's next turn, together with whatever else is queued by then
      // (a finish right after, other streams' writes): one packet, not one per call.
      core->post_flush_locked();
      return n;
    };
    auto n = co_await rt::detail::wait_async<Result<std::size_t>>(core->m, s->writers, attempt);
    if (!n) co_return std::unexpected(n.error());
    done += *n;
  } while (done < data.size());
  co_return Result<void>{};
}

// The span points into text, so text must stay alive until the returned awaitable completes.
boost::asio::awaitable<Result<void>> Stream::write(std::string_view text) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Returning success on a repeat comes before every other check, so a second finish succeeds even
// after the connection ended. The FIN leaves with the last queued chunk at the next flush.
Result<void> Stream::finish() {
  if (state_ == nullptr) return fail(ErrorKind::InvalidState, "empty stream handle");
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  StreamState& s = *state_;
  if (s.fin_wanted) return {};
  if (!s.can_write || s.stop_code || s.write_reset || core.ended()) return std::unexpected(stream_error(core, s, false));
  s.fin_wanted = true;
  core.enqueue_send_locked(s);
  core.post_flush_locked();
  return {};
}

// Does nothing on an empty handle; reset_locked also ignores a half already finished on the wire.
void Stream::reset(std::uint64_t code) {
  if (state_ == nullptr) return;
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  core.reset_locked(*state_, code);
}

void Stream::stop_reading(std::uint64_t code) {
  if (state_ == nullptr) return;
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  core.stop_reading_locked(*state_, code);
}

// ---- select sources ----

bool Source::select_arm(const std::shared_ptr<rt::detail::Waiter>& w, rt::detail::Deadline&) {
  // Ready when the connection ended or the chosen queue holds something. Otherwise w joins the
  // connection's waiters, which stream_open, recv_datagram and end_locked wake. The deadline is
  // left untouched.
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  bool ready = core.ended() || (which_ == kDatagrams ? !core.datagrams_in.empty() : !core.incoming_uni.empty());
  if (!ready) core.waiters.add(w);
  return ready;
}

void Source::select_disarm(const std::shared_ptr<rt::detail::Waiter>& w) {
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  core.waiters.remove(w);
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::ConnectionOwner> owner)
    : owner_(std::move(owner)),
      datagrams_(new Source(owner_, kDatagrams)),
      uni_streams_(new Source(owner_, kUniStreams)) {}

// All handles share this one owner, whose destructor closes the core with code 0 when the last
// handle goes.
Connection detail::make_connection(std::shared_ptr<ConnectionCore> core) {
  return Connection(std::make_shared<detail::ConnectionOwner>(std::move(core)));
}

namespace {

// open_stream is no friend of Stream, so the caller passes a captureless lambda that can reach
// Stream's private constructor. owner is held by value in the coroutine frame across the wait.
boost::asio::awaitable<Result<Stream>> open_stream(std::shared_ptr<detail::ConnectionOwner> owner, bool bidi,
                                                   Stream (*wrap)(std::shared_ptr<detail::ConnectionOwner>,
                                                                  StreamState*)) {
  auto& core = *owner->core;
  auto attempt = [&](Wake) { return core.try_open_locked(bidi); };
  // try_open_locked returns nothing while the peer's stream limit blocks; extend_max_streams wakes
  // the waiters when it grows.
  auto r = co_await rt::detail::wait_async<Result<StreamState*>>(core.m, core.waiters, attempt);
  if (!r) co_return std::unexpected(r.error());
  co_return wrap(std::move(owner), *r);
}

// Streams still queued are handed out even after the end; the end error comes only once the queue
// is empty.
boost::asio::awaitable<Result<StreamState*>> accept_stream(ConnectionCore& core, bool bidi) {
  auto attempt = [&](Wake) -> std::optional<Result<StreamState*>> {
    auto& q = bidi ? core.incoming_bidi : core.incoming_uni;
    if (!q.empty()) {
      StreamState* s = q.front();
      q.pop_front();
      return s;
    }
    if (core.ended()) return std::unexpected(core.end_error());
    return std::nullopt;
  };
  co_return co_await rt::detail::wait_async<Result<StreamState*>>(core.m, core.waiters, attempt);
}

}  // namespace

// Not a coroutine itself: the returned awaitable carries its own copy of owner_.
boost::asio::awaitable<Result<Stream>> Connection::open_bidi_stream() {
  auto wrap = +[](std::shared_ptr<detail::ConnectionOwner> o, StreamState* s) { return Stream(std::move(o), s); };
  return open_stream(owner_, true, wrap);
}

boost::asio::awaitable<Result<Stream>> Connection::open_uni_stream() {
  auto wrap = +[](std::shared_ptr<detail::ConnectionOwner> o, StreamState* s) { return Stream(std::move(o), s); };
  return open_stream(owner_, false, wrap);
}

// Copied first, so the suspended coroutine keeps the connection alive.
boost::asio::awaitable<Result<Stream>> Connection::accept_bidi_stream() {
  auto owner = owner_;
  auto r = co_await accept_stream(*owner->core, true);
  if (!r) co_return std::unexpected(r.error());
  co_return Stream(std::move(owner), *r);
}

boost::asio::awaitable<Result<Stream>> Connection::accept_uni_stream() {
  auto owner = owner_;
  auto r = co_await accept_stream(*owner->core, false);
  if (!r) co_return std::unexpected(r.error());
  co_return Stream(std::move(owner), *r);
}

// A null `whole` makes every stream come back as a handle.
std::optional<Stream> Connection::try_accept_uni_stream() {
  auto accepted = try_accept_uni_stream_whole(nullptr);
  if (!accepted) return std::nullopt;
  return std::move(accepted->stream);
}

std::optional<Connection::AcceptedUniStream> Connection::try_accept_uni_stream_whole(std::vector<std::uint8_t>& whole) {
  return try_accept_uni_stream_whole(&whole);
}

// whole null: every stream comes as a handle.
std::optional<Connection::AcceptedUniStream> Connection::try_accept_uni_stream_whole(std::vector<std::uint8_t>* whole) {
  auto& core = *owner_->core;
  StreamState* s = nullptr;
  {
    std::lock_guard lk(core.m);
    if (core.incoming_uni.empty()) return std::nullopt;
    s = core.incoming_uni.front();
    core.incoming_uni.pop_front();
    // A stream whose end has arrived unreset is copied out and released under the lock, and an
    // empty Stream comes back. Otherwise a handle is built after the lock is dropped.
    if (whole != nullptr && core.take_whole_locked(*s, *whole)) return AcceptedUniStream{true, Stream()};
  }
  return AcceptedUniStream{false, Stream(owner_, s)};
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::recv_datagram() {
  auto owner = owner_;
  auto& core = *owner->core;
  auto attempt = [&](Wake) -> std::optional<Result<std::vector<std::uint8_t>>> {
    // take_datagram_locked moves the oldest datagram into d.
    if (std::vector<std::uint8_t> d; core.take_datagram_locked(d)) return d;
    if (core.ended()) return std::unexpected(core.end_error());
    return std::nullopt;
  };
  co_return co_await rt::detail::wait_async<Result<std::vector<std::uint8_t>>>(core.m, core.waiters, attempt);
}

std::optional<std::vector<std::uint8_t>> Connection::try_recv_datagram() {
  // A fresh vector has no capacity, so nothing goes back to the core's spare buffers.
  if (std::vector<std::uint8_t> d; try_recv_datagram(d)) return d;
  return std::nullopt;
}

bool Connection::try_recv_datagram(std::vector<std::uint8_t>& out) {
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  return core.take_datagram_locked(out);
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  return core.queue_datagram_locked(data);
}

// Datagrams are queued without flushing, then written in one flush_locked so they pack into shared
// packets. Only the first failure is kept: with a batch whose second entry is too large, the
// result is that error while the first and third are queued.
Result<void> Connection::send_datagrams(std::span<const std::span<const std::uint8_t>> batch) {
  auto& core = *owner_->core;
  std::lock_guard lk(core.m);
  Result<void> result;
  for (const auto& data : batch) {
    if (auto r = core.queue_datagram_locked(data, false); !r && result) result = r;
  }
  core.flush_locked();
  return result;
}

Source& Connection::datagram_source() { return *datagrams_; }
Source& Connection::uni_stream_source() { return *uni_streams_; }

void Connection::close(std::uint64_t code, std::string_view reason) { owner_->core->close(code, reason); }

// end_locked wakes the connection's waiters, so this completes once any kind of end is recorded.
boost::asio::awaitable<CloseInfo> Connection::closed() {
  auto owner = owner_;
  auto& core = *owner->core;
  auto attempt = [&](Wake) -> std::optional<CloseInfo> {
    if (core.ended()) return core.close_info();
    return std::nullopt;
  };
  co_return co_await rt::detail::wait_async<CloseInfo>(core.m, core.waiters, attempt);
}

bool Connection::is_closed() const {
  std::lock_guard lk(owner_->core->m);
  return owner_->core->ended();
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lk(owner_->core->m);
  if (!owner_->core->ended()) return std::nullopt;
  return owner_->core->close_info();
}

std::optional<Error> Connection::error() const {
  std::lock_guard lk(owner_->core->m);
  if (!owner_->core->ended()) return std::nullopt;
  return owner_->core->end_error();
}

// Endpoints are read without the mutex.
boost::asio::ip::udp::endpoint Connection::remote_endpoint() const { return owner_->core->remote(); }
boost::asio::ip::udp::endpoint Connection::local_endpoint() const { return owner_->core->local(); }
DatagramCounts Connection::datagram_counts() const {
  std::lock_guard lk(owner_->core->m);
  return owner_->core->datagram_counts;
}

StreamCounts Connection::stream_counts() const {
  std::lock_guard lk(owner_->core->m);
  return owner_->core->stream_counts();
}

std::size_t Connection::receive_buffer_size() const { return owner_->core->packet_io().receive_buffer_size(); }

std::string Connection::alpn() const {
  std::lock_guard lk(owner_->core->m);
  return owner_->core->alpn;
}

std::string Connection::requested_server_name() const {
  std::lock_guard lk(owner_->core->m);
  return owner_->core->requested_server_name;
}

std::vector<std::uint16_t> Connection::client_signature_schemes() const {
  std::lock_guard lk(owner_->core->m);
  return owner_->core->client_signature_schemes;
}

}  // namespace corvex::quic
