/*
 * Sets up gnutls sessions for QUIC clients and servers and reads what the handshake exposes. The
 * client gets fixed TLS 1.3 priorities, trust anchors, one mandatory ALPN protocol and SNI for DNS
 * names; the server gets its shared credentials and its list of accepted protocols. The peer check
 * reports trust rather than refusing, a ClientHello parser pulls out the signature schemes
 * offered, and the colon-separated SHA-256 fingerprint form is used by both sides. ngtcp2's gnutls
 * hooks are installed on each session right after its priorities are set.
 */
#include "quic/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdlib>

namespace corvex::quic::detail {

// The shared base allows TLS 1.3 only, four AEAD ciphers and four key-exchange groups, and turns
// middlebox compatibility mode off, which QUIC does not allow.
#define CORVEX_QUIC_BASE_PRIORITY                                                                             \
  "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"   \
  "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE"

// The client also limits the signature schemes it offers to RSA PKCS#1, RSA-PSS, ECDSA and EdDSA;
// the server uses the base alone.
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

// No authority loaded means none trusted: every server then goes to the caller's check untrusted.
void load_trust_anchors(gnutls_certificate_credentials_t credentials) {
  // A non-empty SSL_CERT_FILE replaces the system store rather than adding to it; load failures
  // are ignored, which can leave no anchors at all.
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle != nullptr && *bundle != '\0') {
    (void)gnutls_certificate_set_x509_trust_file(credentials, bundle, GNUTLS_X509_FMT_PEM);
  } else {
    (void)gnutls_certificate_set_x509_system_trust(credentials);
  }
}

}  // namespace

// True for any IPv4 or IPv6 literal that boost can parse; used to keep addresses out of SNI.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// On failure, the session and credentials set so far stay in the caller's variables; nothing here
// frees them.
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
  load_trust_anchors(credentials);
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rc != 0) {
    return tls_fail("TLS credentials failed", rc);
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // Exactly one protocol is offered and marked mandatory, so the handshake fails if the server
  // does not pick it.
  if (int rc = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY); rc != 0) {
    return tls_fail("ALPN set-up failed", rc);
  }
  // SNI carries DNS names only, so an empty host or an address literal sends no server name.
  if (!server_name.empty() && !is_ip_literal(server_name)) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); rc != 0) {
      return tls_fail("TLS server name refused", rc);
    }
  }
  return {};
}

// This function cannot fail: it returns the leaf fingerprint when there is one, and either trusted
// = true or a distrust reason, leaving the decision to the caller.
ServerCertificate inspect_server_certificate(gnutls_session_t session, const std::string& host) {
  ServerCertificate out;
  out.host = host;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) {
    out.distrust = "the server sent no certificate";
    return out;
  }
  // The fingerprint is taken from the leaf, chain[0], and stays set even when trust is denied
  // later.
  out.sha256 = sha256_fingerprint({chain[0].data, chain[0].size});
  if (host.empty()) {
    out.distrust = "there is no host name to check it for";
    return out;
  }
  // The name check takes an address as well and then compares it with the certificate's
  // addresses; the purpose check refuses a certificate made for something other than a server.
  std::array<gnutls_typed_vdata_st, 2> data{};
  data[0].type = GNUTLS_DT_DNS_HOSTNAME;
  data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str()));
  data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  unsigned status = 0;
  if (int rc = gnutls_certificate_verify_peers(session, data.data(), static_cast<unsigned>(data.size()), &status);
      rc < 0) {
    out.distrust = gnutls_strerror(rc);
    return out;
  }
  // A status of 0 means every check passed: the chain leads to a loaded anchor, the host name
  // matches and the purpose is a server.
  if (status == 0) {
    out.trusted = true;
    return out;
  }
  gnutls_datum_t text{};
  // The printed text describes each failed check; gnutls allocates it, and it is freed after being
  // copied.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    out.distrust.assign(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
  } else {
    out.distrust = "the certificate is not trusted";
  }
  return out;
}

Result<void> setup_server_tls(gnutls_session_t& session, gnutls_certificate_credentials_t credentials,
                              const std::vector<std::string>& alpn) {
  // Sessions on this side never send session tickets automatically.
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
  // The credentials are shared by every session and remain owned by the server.
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); rc != 0) {
    return tls_fail("TLS credentials failed", rc);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  // Mandatory ALPN makes the handshake fail for a client that offers none of these protocols.
  if (int rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rc != 0) {
    return tls_fail("ALPN set-up failed", rc);
  }
  return {};
}

// hello starts at legacy_version, after the 4-byte handshake header; any truncation or a missing
// extension gives an empty list.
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
  // Each need() also covers the next length field: with a 32-byte session ID, need(34) checks the
  // ID plus the two-byte cipher-suites length.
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
  // Extensions are walked header by header up to end; type 0x000d is signature_algorithms, whose
  // body is a two-byte list length followed by two-byte scheme codes, with that length clamped to
  // the extension's own.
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

namespace corvex::quic {

// Bytes become uppercase hex pairs joined by colons, so 32 bytes give 95 characters, and 0x0A
// followed by 0xFF gives 0A:FF; an empty string means hashing failed.
std::string sha256_fingerprint(std::span<const std::uint8_t> der) {
  std::array<std::uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) != 0) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (std::uint8_t b : digest) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace corvex::quic
