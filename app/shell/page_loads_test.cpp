#include "app/shell/page_loads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::shell {
namespace {

using namespace std::chrono_literals;
using Clock = PageLoads::Clock;

// A run of a window's page, one letter a step, each a second after the one before unless said:
//   b  a load begins           s  the page says it started     r  the trader asks for it again
//   l  the page is lost (its process ended, its load failed, or it never said it started)
//   w  a minute passes
// What each `l` decided: "0" / "1000" ... the pause before the next load in ms, "X" given up.
std::vector<std::string> run(const std::string& steps) {
  PageLoads loads;
  auto now = Clock::time_point{} + 1h;
  std::vector<std::string> out;
  for (char step : steps) {
    now += 1s;
    switch (step) {
      case 'b':
        loads.load_begun(now);
        break;
      case 's':
        loads.page_started();
        break;
      case 'r':
        loads.retry();
        break;
      case 'w':
        now += 1min;
        break;
      case 'l': {
        auto next = loads.lost(now);
        out.push_back(next.give_up ? "X" : std::to_string(next.pause.count()));
        break;
      }
    }
  }
  return out;
}

TEST(PageLoads, DecidesWhenToLoadAgainAndWhenToGiveUp) {
  const struct {
    const char* what;
    const char* steps;
    std::vector<std::string> decided;
  } cases[] = {
      {"a running page lost long after its load is loaded again at once", "bswl", {"0"}},
      {"a running page lost soon after its load waits, longer each time", "bslbslbslbsl", {"1000", "2000", "4000", "8000"}},
      {"the pause stops growing at the cap", "bslbslbslbslbslbslbsl",
       {"1000", "2000", "4000", "8000", "16000", "30000", "30000"}},
      {"a running page that lasted a while is loaded again at once", "bslbswl", {"1000", "0"}},
      {"three loads in a row that never started: given up", "blblbl", {"1000", "2000", "X"}},
      {"three slow failures in a row are given up too", "bwlbwlbwl", {"0", "0", "X"}},
      {"a page that started in between ends the run, and its loss does not add to it", "blblbslblblbl",
       {"1000", "2000", "4000", "8000", "16000", "X"}},
      {"the same load reported twice counts once", "blllbl", {"1000", "1000", "1000", "2000"}},
      {"a start reported after the load was counted as failed does not end the run", "blsblsbl",
       {"1000", "2000", "X"}},
      {"asking again starts a fresh run, with no pause", "blblblrbwlbl", {"1000", "2000", "X", "0", "1000"}},
      {"asking again gives three more loads", "blblblrblblbl", {"1000", "2000", "X", "1000", "2000", "X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.decided) << c.what << ": " << c.steps;
}

}  // namespace
}  // namespace corvex::shell
