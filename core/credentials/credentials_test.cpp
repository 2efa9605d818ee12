// The credential operations, run against the in-memory store and, under run_with_keyring.sh
// (CORVEX_KEYRING_TEST=1), against a real Secret Service with a private gnome-keyring.
#include <gtest/gtest.h>

#include <glib.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/credentials/broker_credentials.h"
#include "core/credentials/memory_store.h"
#include "core/credentials/secret_service_store.h"

namespace corvex {
namespace {

// Only the exact value "1" enables the Secret Service cases; any other value or an unset variable
// skips them.
bool keyring_available() {
  const char* flag = std::getenv("CORVEX_KEYRING_TEST");
  return flag != nullptr && std::string_view(flag) == "1";
}

// Another program's item: a schema name of its own, the same two attributes.
const SecretSchema kForeignSchema = {
    "org.example.OtherProgram",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// One backend under test: make builds a fresh store for each test, and needs_keyring marks the
// kind that SetUp skips without a private keyring.
struct StoreKind {
  std::string name;
  bool needs_keyring;
  std::function<std::shared_ptr<CredentialStore>()> make;
  // Stores raw bytes the way another program could, bypassing every check of ours.
  std::function<void(CredentialStore&, const char* service, const char* user, const std::string& bytes)> plant;
};

// Both kinds are always instantiated; the Secret Service kind only skips in SetUp, so the suite
// still lists its cases when no keyring is present.
std::vector<StoreKind> store_kinds() {
  return {
      {"Memory", false, [] { return std::make_shared<MemoryCredentialStore>(); },
       [](CredentialStore& s, const char* service, const char* user, const std::string& bytes) {
         // Planting goes through put_raw on the same object, so the cast relies on make having
         // built a MemoryCredentialStore.
         static_cast<MemoryCredentialStore&>(s).put_raw(service, user, bytes);
       }},
      {"SecretService", true, [] { return std::make_shared<SecretServiceStore>(); },
       [](CredentialStore&, const char* service, const char* user, const std::string& bytes) {
         // Writes a binary secret under a different schema name with the same service and username
         // attributes, the way another program would.
         SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                               "application/octet-stream");
         GError* error = nullptr;
         secret_password_store_binary_sync(&kForeignSchema, SECRET_COLLECTION_DEFAULT, "planted", value, nullptr,
                                           &error, "service", service, "username", user, nullptr);
         secret_value_unref(value);
         // Inside a void lambda, ASSERT_EQ returns from the lambda only. The streamed message,
         // which reads error->message, is evaluated only when the assertion fails.
         ASSERT_EQ(error, nullptr) << error->message;
       }},
  };
}

class CredentialOps : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // Keyring cases are skipped, not failed, when no private keyring was set up.
    if (GetParam().needs_keyring && !keyring_available())
      GTEST_SKIP() << "needs a private Secret Service: run through core/credentials/run_with_keyring.sh";
    store_ = GetParam().make();
    // A real keyring outlives one test; start every test from an empty set of our entries.
    for (auto [service, user] : {std::pair{"corvex", "username"}, std::pair{"corvex", "password"},
                                 std::pair{"corvex2-l2", "api-key"}, std::pair{"halvane-vantor-gui", "api-key"}})
      (void)store_->delete_secret(*open_credential_entry(service, user));
  }
  void plant(const char* service, const char* user, const std::string& bytes) {
    GetParam().plant(*store_, service, user, bytes);
  }
  // A successful load yields "<ok>", so the string comparisons also fail when a load should have
  // failed but did not.
  std::string load_error() {
    auto loaded = load_broker_credentials(*store_);
    return loaded ? "<ok>" : loaded.error().display();
  }
  std::shared_ptr<CredentialStore> store_;
};

TEST_P(CredentialOps, BrokerLoginRoundTripsAndReportsWhatIsMissing) {
  // With no entries, the username read fails first, so the message carries the NotFound hint.
  EXPECT_EQ(load_error(),
            "config error: Failed to load credentials: No matching entry found in secure storage \u2014 "
            "No credentials saved. Open Settings and enter your broker username/password.");

  // An empty username and a password with accented letters and a character outside the BMP must
  // both round-trip.
  ASSERT_TRUE(save_broker_credentials("", "pässwörd \U0001F511", *store_));
  EXPECT_EQ(load_broker_credentials(*store_).value(), (BrokerLogin{"", "pässwörd \U0001F511"}));

  ASSERT_TRUE(save_broker_credentials("trader", "second", *store_));
  EXPECT_EQ(load_broker_credentials(*store_).value(), (BrokerLogin{"trader", "second"})) << "replaced, not added";

  // With only the password removed, the username read succeeds and the password read fails, giving
  // the message without a hint.
  ASSERT_TRUE(store_->delete_secret(*open_credential_entry("corvex", "password")));
  EXPECT_EQ(load_error(), "config error: Failed to load password from keyring: No matching entry found in secure storage");
}

TEST_P(CredentialOps, SecretsAreLimitedTo2560BytesOfUtf16) {
  const std::string emoji = "\U0001F511";  // two UTF-16 code units
  std::string half_emoji;
  // 640 characters of two units each make 1280 UTF-16 units, exactly the limit.
  for (int i = 0; i < 640; ++i) half_emoji += emoji;
  const std::string too_long_text =
      "config error: Failed to save password to keyring: Attribute 'password encoded as UTF-16' is longer than "
      "platform limit of 2560 chars";
  struct Case {
    const char* name;
    std::string password;
    bool fits;
  } cases[] = {
      {"1280 code units", std::string(1280, 'p'), true},
      {"1281 code units", std::string(1281, 'p'), false},
      {"640 characters outside the BMP", half_emoji, true},
      {"640 such characters and one more", half_emoji + "a", false},
      {"1280 two-byte UTF-8 characters", [] {
         // 1280 characters of two UTF-8 bytes each are 2560 UTF-8 bytes but only 1280 units, so
         // they fit: the check counts UTF-16, not UTF-8.
         std::string s;
         for (int i = 0; i < 1280; ++i) s += "\u00e9";
         return s;
       }(), true},
  };
  for (const auto& c : cases) {
    // The username "user" is four ASCII characters, so only the password can reach the limit.
    auto saved = save_broker_credentials("user", c.password, *store_);
    if (c.fits) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().display();
      EXPECT_EQ(load_broker_credentials(*store_)->password, c.password) << c.name;
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().display(), too_long_text) << c.name;
    }
  }
  // The earlier secret stays when a write is refused; an over-long username fails before the
  // password is touched.
  ASSERT_TRUE(save_broker_credentials("user", "kept", *store_));
  // The 1281-unit username fails the same secret-size check as a password would, which is why the
  // expected message names the same attribute.
  auto refused = save_broker_credentials(std::string(1281, 'u'), "not written", *store_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: Failed to save username to keyring: Attribute 'password encoded as UTF-16' is longer than "
            "platform limit of 2560 chars");
  // Both old values remain: the username write was refused and the password write never ran.
  EXPECT_EQ(load_broker_credentials(*store_).value(), (BrokerLogin{"user", "kept"}));
}

TEST_P(CredentialOps, SecretThatIsNotTextIsReportedAsUndecodable) {
  // These planted bytes bypass write_secret's check. The read's UTF-8 check rejects them, and
  // Undecodable gets the generic hint.
  plant("corvex", "username", std::string("\xff\xfe\x00", 3));
  EXPECT_EQ(load_error(),
            "config error: Failed to load credentials: Data is not UTF-8 encoded \u2014 "
            "Check that your OS keyring service is running.");
}

TEST_P(CredentialOps, ApiKeyFallsBackToTheSiblingToolOnlyWhileOursIsMissing) {
  EXPECT_EQ(read_l2_api_key(*store_), std::nullopt);

  plant("halvane-vantor-gui", "api-key", "sibling-key");
  // With no own entry, the sibling's key is used.
  EXPECT_EQ(read_l2_api_key(*store_), "sibling-key");

  ASSERT_TRUE(write_l2_api_key("", *store_));
  EXPECT_EQ(read_l2_api_key(*store_), "") << "our entry wins even when it holds empty text";

  ASSERT_TRUE(write_l2_api_key("own-key", *store_));
  EXPECT_EQ(read_l2_api_key(*store_), "own-key");

  ASSERT_TRUE(delete_l2_api_key(*store_));
  EXPECT_EQ(read_l2_api_key(*store_), "sibling-key") << "deleting ours shows the sibling's again";
  // A second delete reports NotFound, which shows the first one removed the own entry.
  auto again = delete_l2_api_key(*store_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CredentialError::Kind::NotFound);
  EXPECT_TRUE(store_->read_secret(*open_credential_entry("halvane-vantor-gui", "api-key")))
      << "the sibling's entry is never touched";

  // Planted bytes that fail the UTF-8 check make the own read fail with an error other than
  // NotFound, and read_l2_api_key still falls back.
  plant("corvex2-l2", "api-key", "\xc3\x28");  // unreadable own entry: the sibling's key is used
  EXPECT_EQ(read_l2_api_key(*store_), "sibling-key");
}

// The name generator turns each StoreKind name into the test suffix, e.g.
// Stores/CredentialOps.Name/Memory.
INSTANTIATE_TEST_SUITE_P(Stores, CredentialOps, ::testing::ValuesIn(store_kinds()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(CredentialEntry, TargetIsUserDotService) {
  auto entry = open_credential_entry("corvex", "username");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->target, "username.corvex");
  // 514 units exceed the user limit of 513 by one. The check fails without any store, so this runs
  // without a keyring.
  auto long_user = open_credential_entry("s", std::string(514, 'u'));
  ASSERT_FALSE(long_user);
  EXPECT_EQ(long_user.error().display(), "Attribute 'user' is longer than platform limit of 513 chars");
}

TEST(InstalledStore, OperationsWithoutAStoreUseTheInstalledOne) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  // Installing replaces the process-wide store, so the calls below that omit the store argument go
  // to this memory store.
  install_credential_store(memory);
  ASSERT_TRUE(save_broker_credentials("u", "p"));
  ASSERT_TRUE(write_l2_api_key("key"));
  // get_raw inspects the memory store directly, apart from the read path under test.
  EXPECT_EQ(memory->get_raw("corvex", "password"), "p");
  EXPECT_EQ(load_broker_credentials().value(), (BrokerLogin{"u", "p"}));
  EXPECT_EQ(read_l2_api_key(), "key");
  ASSERT_TRUE(delete_l2_api_key());
  EXPECT_EQ(memory->get_raw("corvex2-l2", "api-key"), std::nullopt);
  // Reset so later tests that omit the store argument do not share this memory store.
  install_credential_store(nullptr);  // back to the Secret Service on next use
}

TEST(MemoryStoreFailures, UnreachableStoreGetsItsOwnHint) {
  MemoryCredentialStore store;
  // The expected texts below show every call then failing with this error.
  store.fail_with(CredentialError::unreachable("no session bus"));
  auto loaded = load_broker_credentials(store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "config error: Failed to load credentials: Couldn't access platform secure storage: no session bus \u2014 "
            "No credential store is available. Make sure your desktop's Secret Service daemon (for example "
            "gnome-keyring) is running.");
  store.fail_with(CredentialError::failure("locked"));
  EXPECT_EQ(load_broker_credentials(store).error().display(),
            "config error: Failed to load credentials: Platform secure storage failure: locked \u2014 "
            "Check that your OS keyring service is running.");
  // read_l2_api_key turns the failure into no key rather than an error.
  EXPECT_EQ(read_l2_api_key(store), std::nullopt);
  // The save stops at the username, so its message names the username.
  EXPECT_EQ(save_broker_credentials("u", "p", store).error().display(),
            "config error: Failed to save username to keyring: Platform secure storage failure: locked");
}

// What a user sees in a keyring browser: one item per entry, labelled "user.service". Looked at
// with secret-tool, as another program would.
TEST(SecretServiceStore, ItemsAreLabelledByTheirEntryName) {
  if (!keyring_available()) GTEST_SKIP() << "needs run_with_keyring.sh";
  SecretServiceStore store;
  ASSERT_TRUE(save_broker_credentials("trader", "pw", store));
  for (const std::string user : {"username", "password"}) {
    // The search uses only the service and username attributes, as another program would, and
    // --all lists every match, so a duplicate item would show a second label.
    const std::string command = "secret-tool search --all service corvex username " + user + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ASSERT_EQ(::pclose(pipe), 0) << "secret-tool (package libsecret-tools) must be installed";
    std::vector<std::string> labels;
    // Each "label = " line yields the text after its 8 characters up to the end of that line.
    for (std::size_t at = out.find("label = "); at != std::string::npos; at = out.find("label = ", at + 1))
      labels.push_back(out.substr(at + 8, out.find('\n', at) - at - 8));
    // Exactly one item per entry, labelled user.service.
    EXPECT_EQ(labels, std::vector<std::string>{user + ".corvex"}) << out;
  }
}

TEST(SecretServiceStore, NoSessionBusMeansUnreachable) {
  // The threadsafe style runs the check in a fresh process, so no bus connection of this one
  // (GLib keeps it for the life of the process) can hide the missing bus.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. Unsetting the bus address and display and pointing the
  // runtime folder at a missing path leaves no session bus to find, and the exit code carries the
  // result back.
  EXPECT_EXIT(
      {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::setenv("XDG_RUNTIME_DIR", "/nonexistent/corvex-runtime", 1);
        SecretServiceStore store;
        auto read = store.read_secret(*open_credential_entry("corvex", "username"));
        std::exit(!read && read.error().kind() == CredentialError::Kind::Unreachable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretServiceStore, RefusesToBlockTheThreadThatRunsTheMainLoop) {
  GMainContext* context = g_main_context_default();
  // Acquiring the default main context makes this thread its owner. The expected message below
  // shows the store treating that as the GTK main thread and refusing instead of blocking.
  ASSERT_TRUE(g_main_context_acquire(context));
  SecretServiceStore store;
  auto read = store.read_secret(*open_credential_entry("corvex", "username"));
  // Released before any assertion, so a failed one cannot leave the context owned by this thread.
  g_main_context_release(context);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Platform secure storage failure: credential store called on the GTK main thread");
}

}  // namespace
}  // namespace corvex
