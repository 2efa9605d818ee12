// A hand edit that leaves the settings file unreadable is set aside at
// start ("config.toml.invalid") and the program runs on other settings. The trader must be told on
// screen which copy holds their version: at start, or at the latest when the program next saves
// its settings over the file they edited.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_setup.h"
#include "app/config/config_file.h"
#include "app/testing/app_fixture.h"

namespace corvex {
namespace {

class KeptAtStart : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();  // the folders and the environment
    const auto folder = dir_ / "config" / "corvex2";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    {
      std::ofstream out(folder / "config.toml");
      out << "[orders]\ndefault_quantity = 250\nclose_order_type = \"limit\"\n[l2\n";  // a bracket left open
    }
    ::chmod((folder / "config.toml").c_str(), 0600);
    shell_->clear_events();
    // The program's own start: the file as it loads it.
    state_ = setup_app(load_config(*store_), app_);
  }
  std::string notices() const {
    std::string all;
    for (const auto& e : shell_->events())
      if (e.event == "config-notice") all += e.payload + "\n";
    return all;
  }
};

TEST_F(KeptAtStart, TheCopyOfAnUnreadableHandEditIsNamedOnScreen) {
  const auto kept = dir_ / "config" / "corvex2" / "config.toml.invalid";
  ASSERT_TRUE(std::filesystem::exists(kept)) << "the start did not set the edit aside";
  // The first save from the settings dialog writes over the file the trader edited.
  auto saved = call("save_order_settings", {{"settings",
                                             {{"default_order_type", "LIMIT"},
                                              {"default_quantity", 100.0},
                                              {"default_tif", "DAY"},
                                              {"default_price_offset", 0.0},
                                              {"close_order_type", "market"},
                                              {"close_price_offset", 0.0}}}});
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_NE(notices().find("config.toml.invalid"), std::string::npos)
      << "no window was told where the trader's version went; config-notice events: [" << notices() << "]";
}

}  // namespace
}  // namespace corvex
