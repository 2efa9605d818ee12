// The decision on a server's certificate, for every combination of what the authorities say and
// what the known_servers file holds. The connections themselves are tested against the fake
// servers (testing/feed_quic_test.cpp, testing/tunnel_test.cpp).
#include "depthfeed/server_check.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/test_dirs.h"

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

// Two first uses of one server with different certificates, decided from the same empty file and
// remembered at the same moment, by two connections of one program or by two instances of it:
// one certificate is remembered and its connection kept, the other is refused as a changed
// server, whichever comes first.
TEST(ServerCheck, OfTwoFirstUsesAtOnceOneIsRememberedAndTheOtherRefusedAsChanged) {
  testing_support::TempDir dir;
  auto cert_showing = [](const std::string& fingerprint) {
    quic::ServerCertificate cert;
    cert.host = "l2.example.com";
    cert.sha256 = fingerprint;
    return cert;
  };
  const quic::ServerCertificate certs[] = {cert_showing(kShown), cert_showing(kEarlier)};
  enum : int { kRemembered = 10, kRefusedAsChanged = 11, kOther = 12 };
  auto outcome = [](const std::expected<ServerVerdict, std::string>& v) {
    if (!v) return int{kOther};
    if (v->kind == Kind::AcceptAndRemember) return int{kRemembered};
    if (v->kind == Kind::Refuse && v->refusal.find("its certificate changed") != std::string::npos)
      return int{kRefusedAsChanged};
    return int{kOther};
  };
  // Both sides wait until both are ready, then go.
  using Race = std::function<std::vector<int>(const KnownServersFile&)>;
  const Race threads = [&](const KnownServersFile& file) {
    std::vector<int> out(2);
    std::atomic<int> ready{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i) {
      racers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        out[static_cast<std::size_t>(i)] = outcome(remember_server(certs[i], 4433, file));
      });
    }
    for (auto& t : racers) t.join();
    return out;
  };
  const Race processes = [&](const KnownServersFile& file) {
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = ::fork();
      if (pids[i] == 0) {
        char c;
        ::close(go[1]);
        (void)!::read(go[0], &c, 1);  // the end of the pipe: both start together
        ::_exit(outcome(remember_server(certs[i], 4433, file)));
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<int> out;
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      out.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return out;
  };
  const struct {
    const char* who;
    const Race& race;
  } racers[] = {{"two connections of one program", threads}, {"two instances of the program", processes}};
  for (const auto& r : racers) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(std::string(r.who) + ", round " + std::to_string(round));
      const auto file = dir / (std::string(r.who) + std::to_string(round)) / "known_servers";
      std::vector<int> got = r.race(file);
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, (std::vector<int>{kRemembered, kRefusedAsChanged}));
      auto loaded = load_known_servers(file);
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->find("l2.example.com", 4433).fingerprints.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace corvex
