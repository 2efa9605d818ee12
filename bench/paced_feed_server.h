#pragma once
// A market-data server on loopback for the end-to-end depth benchmark: it speaks the feed's
// WebSocket protocol (the upgrade, masked client frames, MessagePack depth messages in binary
// frames, pongs to the client's pings) and streams depth rows to every subscribed connection at
// a paced rate, each connection on a writer of its own so that a slow reader falls behind alone.
//
// The stream is one book of 20 levels a side. Bid position 0 carries the marks: its price (100.0)
// is the best bid and only mark rows touch it, with the mark's number as the size. A consumer that
// shows a best bid of size k has applied every row up to mark k. The send time of each mark is
// kept per connection in memory shared with the benchmark, which runs the server in a process of
// its own so that none of the server's work counts as the consumers' CPU time.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvex::bench {

inline constexpr std::size_t kMaxMarks = 1 << 16;
// 0: the session over WebSocket (/api/ws/l2...), 1: the reference (any other WebSocket target),
// 2: the session over QUIC with rows in datagrams, 3: over QUIC with a stream per row. Which of
// the two a QUIC connection gets is decided by quic_streams when it is accepted.
inline constexpr int kServerConnections = 4;
inline constexpr int kWsSession = 0, kWsReference = 1, kQuicDatagrams = 2, kQuicStreams = 3;

// Lives in memory shared between the benchmark and the server process.
struct PacedFeedControl {
  std::atomic<int> port{0};             // set once the server listens (WebSocket, TCP)
  std::atomic<int> quic_port{0};        // the QUIC server's (UDP), set once it listens
  std::atomic<bool> quic_streams{false};  // the next QUIC connection gets a stream per row
  // With quic_streams: the ticks take turns, one tick's rows in datagrams, the next's on a stream
  // each, as a feed that mixes the two.
  std::atomic<bool> quic_mixed{false};
  std::atomic<int> only{-1};            // -1: every connection is fed; else only this one (none: -2)
  std::atomic<std::uint64_t> rate{0};   // rows per second offered to every connection; 0 pauses
  std::atomic<std::uint64_t> rate_epoch{0};  // bumped with every rate change: pacing starts afresh
  std::atomic<bool> stop{false};
  struct Connection {
    std::atomic<bool> subscribed{false};
    std::atomic<std::uint64_t> rows_sent{0};
    std::atomic<std::uint64_t> marks_sent{0};            // marks 1..marks_sent went out
    std::atomic<std::uint64_t> dropped_unsent{0};  // rows the QUIC connection's send queue dropped
    std::atomic<std::int64_t> mark_sent_ns[kMaxMarks];  // steady-clock time of mark k's write
  } connections[kServerConnections];
};

// Serves until control.stop is set; the calling thread accepts, a reader and a writer thread run
// per WebSocket connection, and the QUIC server runs on a thread of its own.
void run_paced_feed_server(PacedFeedControl& control);

// The symbol the server streams, and the price of the mark level.
inline constexpr const char* kBenchSymbol = "BENCH";
inline constexpr double kMarkPrice = 100.0;

}  // namespace corvex::bench
