#pragma once
// Inside of quic/: the GnuTLS side of a connection (sessions, priorities, certificates).
#include "quic/certificate.h"
#include "quic/error.h"

#include <gnutls/gnutls.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvex::quic::detail {

// The client's priority string: TLS 1.3 only, without the middlebox-compatibility session id
// (QUIC forbids it), and exactly the eleven signature schemes of the program's verifier.
extern const char* const kClientPriority;
extern const char* const kServerPriority;

// A client session whose credentials hold the trusted authorities (see ServerCertificate); the
// caller installs the verify function that decides. The server name is sent only for host
// names: an IP literal must not go into the name extension.
Result<void> setup_client_tls(gnutls_session_t& session, gnutls_certificate_credentials_t& credentials,
                              const std::string& alpn, const std::string& server_name);

// The server's certificate of a client session whose handshake has reached the server's
// certificate: its fingerprint, and whether it is trusted for host.
ServerCertificate inspect_server_certificate(gnutls_session_t session, const std::string& host);

// A server session with the server's certificate and its accepted protocols.
Result<void> setup_server_tls(gnutls_session_t& session, gnutls_certificate_credentials_t credentials,
                              const std::vector<std::string>& alpn);

// The signature_algorithms extension of a ClientHello body (without its 4-byte header).
std::vector<std::uint16_t> client_hello_signature_schemes(std::span<const std::uint8_t> hello);

bool is_ip_literal(const std::string& host);

}  // namespace corvex::quic::detail
