#pragma once
// A throw-away certificate authority and a server certificate signed by it, made in memory for TLS
// tests. A test trusts the authority by writing `ca_pem` to a file and naming it in SSL_CERT_FILE.
#include <string>
#include <vector>

namespace corvex::testing {

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The server certificate names these DNS names and IP addresses. Both are valid from an hour ago
// for a day, unless the server's validity is given (seconds from now).
TestPki make_test_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
                      long server_valid_from = -3600, long server_valid_until = 86400);

}  // namespace corvex::testing
