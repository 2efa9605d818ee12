#pragma once
// Payloads written as the protocol tables write them: "|" stands for the NUL that ends each field.
#include <string>
#include <string_view>
#include <vector>

namespace corvex::tws::testing {

inline std::string wire(std::string_view shown) {
  std::string out(shown);
  for (auto& c : out)
    if (c == '|') c = '\0';
  return out;
}

inline std::string shown(std::string_view payload) {
  std::string out(payload);
  for (auto& c : out)
    if (c == '\0') c = '|';
  return out;
}

inline std::string join_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

}  // namespace corvex::tws::testing
