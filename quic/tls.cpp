#include "quic/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/ip/address.hpp>

namespace corvex::quic::detail {

#define CORVEX_QUIC_BASE_PRIORITY                                                                             \
  "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"   \
  "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE"

const char* const kClientPriority =
    CORVEX_QUIC_BASE_PRIORITY
    ":-SIGN-ALL:+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:+SIGN-ECDSA-SECP256R1-SHA256:"
    "+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP521R1-SHA512:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448";
const char* const kServerPriority = CORVEX_QUIC_BASE_PRIORITY;

#undef CORVEX_QUIC_BASE_PRIORITY

namespace {

Result<void> tls_fail(const char* what, int rc) {
  return fail(ErrorKind::Tls, std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

Result<void> setup_client_tls(gnutls_session_t& session, gnutls_certificate_credentials_t& credentials,
                              const std::string& alpn, const std::string& server_name) {
  if (int rc = gnutls_init(&session, GNUTLS_CLIENT); rc != 0) return tls_fail("TLS set-up failed", rc);
  const char* err = nullptr;
  if (int rc = gnutls_priority_set_direct(session, kClientPriority, &err); rc != 0) {
    return tls_fail("TLS priorities refused", rc);
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return fail(ErrorKind::Tls, "TLS set-up for QUIC failed");
  }
  if (int rc = gnutls_certificate_allocate_credentials(&credentials); rc != 0) {
    return tls_fail("TLS credentials failed", rc);
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rc != 0) {
    return tls_fail("TLS credentials failed", rc);
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if (int rc = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY); rc != 0) {
    return tls_fail("ALPN set-up failed", rc);
  }
  if (!server_name.empty() && !is_ip_literal(server_name)) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); rc != 0) {
      return tls_fail("TLS server name refused", rc);
    }
  }
  return {};
}

Result<void> setup_server_tls(gnutls_session_t& session, gnutls_certificate_credentials_t credentials,
                              const std::vector<std::string>& alpn) {
  if (int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET); rc != 0) {
    return tls_fail("TLS set-up failed", rc);
  }
  const char* err = nullptr;
  if (int rc = gnutls_priority_set_direct(session, kServerPriority, &err); rc != 0) {
    return tls_fail("TLS priorities refused", rc);
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) {
    return fail(ErrorKind::Tls, "TLS set-up for QUIC failed");
  }
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rc != 0) {
    return tls_fail("TLS credentials failed", rc);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  if (int rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rc != 0) {
    return tls_fail("ALPN set-up failed", rc);
  }
  return {};
}

std::vector<std::uint16_t> client_hello_signature_schemes(std::span<const std::uint8_t> hello) {
  std::size_t pos = 0;
  auto need = [&](std::size_t n) { return pos + n <= hello.size(); };
  auto u8 = [&]() { return hello[pos++]; };
  auto u16 = [&]() {
    std::uint16_t v = static_cast<std::uint16_t>(hello[pos] << 8 | hello[pos + 1]);
    pos += 2;
    return v;
  };
  // legacy_version, random, session id, cipher suites, compression methods, extensions.
  if (!need(2 + 32 + 1)) return {};
  pos += 34;
  std::size_t sid = u8();
  if (!need(sid + 2)) return {};
  pos += sid;
  std::size_t suites = u16();
  if (!need(suites + 1)) return {};
  pos += suites;
  std::size_t comp = u8();
  if (!need(comp + 2)) return {};
  pos += comp;
  std::size_t ext_total = u16();
  if (!need(ext_total)) return {};
  std::size_t end = pos + ext_total;
  while (pos + 4 <= end) {
    std::uint16_t type = u16();
    std::size_t len = u16();
    if (pos + len > end) return {};
    if (type == 0x000d && len >= 2) {
      std::size_t list_len = std::min<std::size_t>(u16(), len - 2);
      std::size_t list_end = pos + list_len;
      std::vector<std::uint16_t> schemes;
      while (pos + 2 <= list_end) schemes.push_back(u16());
      return schemes;
    }
    pos += len;
  }
  return {};
}

}  // namespace corvex::quic::detail
