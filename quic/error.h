#pragma once
// Errors of the QUIC layer: a kind for callers that branch on it, and a text for the log lines.
#include <expected>
#include <string>
#include <utility>

namespace corvex::quic {

enum class ErrorKind {
  InvalidArgument,  // the call was given something it cannot use
  InvalidState,     // the call does not fit the stream or connection as it is
  Io,               // the socket failed
  Tls,              // the TLS layer refused or failed
  Refused,          // the client's certificate check refused the server
  HandshakeTimeout, // the handshake did not complete in time
  Closed,           // the connection has ended (see Connection::close_info())
  StreamReset,      // the peer abandoned its sending half
  StreamStopped,    // the peer asked us to stop sending
  Finished,         // the stream ended before the bytes asked for
};

struct Error {
  ErrorKind kind = ErrorKind::InvalidState;
  std::string message;

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace corvex::quic
