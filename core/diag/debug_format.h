#pragma once
// Renders values the way the diagnostic lines print them: optional values as None or Some(…),
// texts inside them quoted, numbers in their shortest exact form with whole numbers as 1.0,
// lists as ["a", "b"] and maps as {"k": "v"}.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::diag {

std::string quoted(std::string_view s);
std::string number(double v);
std::string opt(const std::optional<std::string>& v);
std::string opt(const std::optional<double>& v);
std::string opt(const std::optional<std::int64_t>& v);
std::string opt(const std::optional<bool>& v);
std::string list(const std::vector<std::string>& v);
std::string map(const std::map<std::string, std::string>& v);
std::string map(const std::map<std::string, std::map<std::string, std::string>>& v);
inline std::string boolean(bool v) { return v ? "true" : "false"; }

}  // namespace corvex::diag
