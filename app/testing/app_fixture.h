#pragma once
// A running application without a display, for tests: the real shared state and dispatcher over
// the fake shell, its folders in a temporary directory, its secrets in memory.
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_setup.h"
#include "app/commands/dispatcher.h"
#include "app/shell/fake_app_handle.h"
#include "core/config/test_dirs.h"
#include "core/credentials/memory_store.h"
#include "testing/time_scale.h"

namespace corvex::testing_support {

struct Answer {
  bool ok = false;
  std::string payload;
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : shell_(shell::FakeShell::create()), app_(shell_->handle()) {}

  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string()).set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("HOME", dir_.path().string()).unset("APPDATA");
    store_ = std::make_shared<MemoryCredentialStore>();
    install_credential_store(store_);
    shell_->open_main();
    state_ = setup_app(Corvex2Config{}, app_);
  }
  void TearDown() override { install_credential_store(nullptr); }

  // Calls a command as a page would and waits for its one answer.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return answer_of([&](shell::Reply reply) { handle_command(state_, app_, name, std::move(args), std::move(reply)); });
  }

  // The same with the arguments as JSON text, read as the headless driver reads its lines (keys
  // given twice are seen).
  Answer call_text(const std::string& name, std::string_view args_text) {
    auto parsed = json::parse_json_text(args_text);
    if (!parsed) return {false, "<unreadable arguments: " + parsed.error() + ">"};
    return answer_of(
        [&](shell::Reply reply) { handle_command(state_, app_, name, std::move(*parsed), std::move(reply)); });
  }

  template <class Send>
  static Answer answer_of(Send&& send) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    send([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
    if (future.wait_for(corvex::testing::scaled(std::chrono::seconds(15))) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : shell_->events()) names.push_back(e.event);
    return names;
  }

  // Waits until `count` events of that name have been sent (ten seconds, longer in the slower builds).
  bool wait_for_event(const std::string& name, std::size_t count = 1) const {
    return corvex::testing::poll_until(
        [&] {
          std::size_t n = 0;
          for (const auto& e : shell_->events())
            if (e.event == name) ++n;
          return n >= count;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(25));
  }

  std::string config_file() const {
    std::ifstream in(dir_ / "config" / "corvex2" / "config.toml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<shell::FakeShell> shell_;
  shell::AppHandle app_;
  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<MemoryCredentialStore> store_;
  std::shared_ptr<SharedAppState> state_;
};

}  // namespace corvex::testing_support
