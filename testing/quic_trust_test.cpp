// What the QUIC client finds out about a server's certificate: whether a trusted authority vouches
// for it, for the name asked for, today. The authorities are those of SSL_CERT_FILE here, as for
// the program's other TLS connections.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/test_dirs.h"
#include "quic/client.h"
#include "quic/server.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/test_pki.h"

namespace corvex::testing {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::optional<quic::ServerCertificate> cert;
  quic::Result<quic::Connection> connection;
};

// One connection attempt to `server` for `name`, with the caller's check seeing the certificate
// (and taking it) or, with `own_check` false, the client's own rule.
Seen connect_to(rt::Runtime& rt, quic::Server& server, const std::string& name, bool own_check) {
  auto seen = std::make_shared<std::optional<quic::ServerCertificate>>();
  quic::ClientConfig config;
  config.alpn = "halvane-l2";
  config.server_name = name;
  config.handshake_timeout = 3s;
  if (own_check) {
    config.check_certificate = [seen](const quic::ServerCertificate& cert) -> std::optional<std::string> {
      *seen = cert;
      return std::nullopt;
    };
  }
  auto connection = rt::testing::block_on(rt, quic::connect(rt.executor(), server.local_endpoint(), config));
  return Seen{*seen, std::move(connection)};
}

TEST(QuicTrust, ACertificateIsVouchedForOnlyByATrustedAuthorityForItsNamesWhileValid) {
  const TestPki pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  const TestPki name_only = make_test_pki({"localhost"}, {});
  const TestPki stranger = make_test_pki({"localhost"}, {"127.0.0.1"});
  const TestPki expired = make_test_pki({"localhost"}, {}, -48 * 3600, -24 * 3600);
  testing_support::TempDir dir;
  testing_support::write_text_file(dir / "ca.pem", pki.ca_pem + name_only.ca_pem + expired.ca_pem);
  testing_support::ScopedEnv env;
  env.set("SSL_CERT_FILE", (dir / "ca.pem").string());

  const struct {
    const char* what;
    const TestPki* server;  // nullptr: the test server's own made-up certificate
    std::string name;
    bool trusted;
    std::string distrust_holds;
  } cases[] = {
      {"its name", &pki, "localhost", true, ""},
      {"its address", &pki, "127.0.0.1", true, ""},
      {"an address it does not name", &name_only, "127.0.0.1", false, "does not match"},
      {"another name", &pki, "other.example", false, "does not match"},
      {"an authority nobody trusts", &stranger, "localhost", false, "issuer is unknown"},
      {"expired", &expired, "localhost", false, "expired"},
      {"self-signed", nullptr, "localhost", false, "NOT trusted"},
  };
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quic::ServerConfig config;
    config.alpn = {"halvane-l2"};
    if (c.server != nullptr) {
      config.certificate.chain_pem = c.server->server_cert_pem;
      config.certificate.key_pem = c.server->server_key_pem;
    }
    auto server = quic::Server::start(rt.executor(), config);
    ASSERT_TRUE(server) << server.error().message;

    Seen checked = connect_to(rt, **server, c.name, true);
    ASSERT_TRUE(checked.connection) << checked.connection.error().message;
    ASSERT_TRUE(checked.cert);
    EXPECT_EQ(checked.cert->host, c.name);
    EXPECT_EQ(checked.cert->sha256, (*server)->certificate_sha256());
    EXPECT_EQ(checked.cert->trusted, c.trusted);
    EXPECT_NE(checked.cert->distrust.find(c.distrust_holds), std::string::npos) << checked.cert->distrust;
    checked.connection->close(0, "done");

    // Without a check of the caller's, what is vouched for passes and nothing else.
    Seen plain = connect_to(rt, **server, c.name, false);
    EXPECT_EQ(static_cast<bool>(plain.connection), c.trusted);
    if (plain.connection) {
      plain.connection->close(0, "done");
    } else {
      EXPECT_EQ(plain.connection.error().kind, quic::ErrorKind::Refused);
    }
  }
}

}  // namespace
}  // namespace corvex::testing
