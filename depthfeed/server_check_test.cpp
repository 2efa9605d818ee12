// The decision on a server's certificate, for every combination of what the authorities say and
// what the known_servers file holds. The connections themselves are tested against the fake
// servers (testing/feed_quic_test.cpp, testing/tunnel_test.cpp).
#include "depthfeed/server_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex {
namespace {

using Kind = ServerVerdict::Kind;

const std::string kShown = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
const std::string kEarlier = "11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11";
const std::filesystem::path kFile = "/home/u/.config/corvex2/known_servers";

KnownServerEntry remembered(std::vector<std::string> fingerprints, bool unreadable = false) {
  return KnownServers::Entry{std::move(fingerprints), unreadable};
}

TEST(ServerCheck, VouchedForOrRememberedServersPassAndOthersAreRefusedWithWhatToDo) {
  const struct {
    const char* what;
    bool trusted;
    KnownServersFile file;
    KnownServerEntry entry;
    Kind kind;
    bool replaces;
    std::vector<std::string> refusal_holds;
  } cases[] = {
      // Vouched for: taken, and remembered unless it already is (or cannot be).
      {"vouched for, first time", true, kFile, remembered({}), Kind::AcceptAndRemember, false, {}},
      {"vouched for, remembered", true, kFile, remembered({kShown}), Kind::Accept, false, {}},
      {"vouched for, another remembered", true, kFile, remembered({kEarlier}), Kind::AcceptAndRemember, true, {}},
      {"vouched for, unreadable line", true, kFile, remembered({}, true), Kind::AcceptAndRemember, true, {}},
      {"vouched for, no folder", true, std::nullopt, remembered({}), Kind::Accept, false, {}},
      {"vouched for, file unreadable", true, kFile, std::unexpected(std::string("x cannot be read")), Kind::Accept,
       false, {}},
      // Not vouched for: first use is remembered, the same certificate passes, anything else not.
      {"first use", false, kFile, remembered({}), Kind::AcceptAndRemember, false, {}},
      {"remembered", false, kFile, remembered({kShown}), Kind::Accept, false, {}},
      {"one of two remembered", false, kFile, remembered({kEarlier, kShown}), Kind::Accept, false, {}},
      {"changed", false, kFile, remembered({kEarlier}), Kind::Refuse, false,
       {"Refused l2.example.com:4433: its certificate changed", "nothing was sent",
        "delete its line in " + kFile.string(), "Certificate seen: SHA-256 " + kShown}},
      {"unreadable line", false, kFile, remembered({}, true), Kind::Refuse, false,
       {"Refused l2.example.com:4433: its line in " + kFile.string(), "Correct or delete", "SHA-256 " + kShown}},
      {"unreadable file", false, kFile, std::unexpected(kFile.string() + " cannot be read: Permission denied"),
       Kind::Refuse, false, {"Refused l2.example.com:4433: ", "SHA-256 " + kShown, "Permission denied"}},
      {"no folder", false, std::nullopt, remembered({}), Kind::Refuse, false,
       {"Refused l2.example.com:4433: ", "SHA-256 " + kShown, "HOME or XDG_CONFIG_HOME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quic::ServerCertificate cert;
    cert.host = "l2.example.com";
    cert.sha256 = kShown;
    cert.trusted = c.trusted;
    cert.distrust = c.trusted ? "" : "The certificate is NOT trusted.";
    const ServerVerdict verdict = judge_server(cert, 4433, c.file, c.entry);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.replaces, c.replaces);
    for (const auto& part : c.refusal_holds) EXPECT_NE(verdict.refusal.find(part), std::string::npos) << verdict.refusal;
    if (c.kind != Kind::Refuse) {
      EXPECT_EQ(verdict.refusal, "");
    }
  }
}

TEST(ServerCheck, AnAddressIsShownAsTheUrlWritesIt) {
  quic::ServerCertificate cert;
  cert.host = "::1";
  cert.sha256 = kShown;
  const auto verdict = judge_server(cert, 4433, kFile, remembered({kEarlier}));
  EXPECT_TRUE(verdict.refusal.starts_with("Refused [::1]:4433: ")) << verdict.refusal;
  cert.sha256.clear();  // the server showed no certificate at all
  EXPECT_EQ(judge_server(cert, 4433, kFile, remembered({})).kind, Kind::Refuse);
}

}  // namespace
}  // namespace corvex
