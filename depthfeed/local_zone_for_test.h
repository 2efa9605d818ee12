#pragma once
// For tests of local-time output: the machine's time zone set for one scope (TZ, re-read by the C
// library) and put back afterwards. Set it before any thread formats local times.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvex::testing_support {

class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace corvex::testing_support
