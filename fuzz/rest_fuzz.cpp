// Fuzzes the readers of the DXtrade platform's REST reply bodies: the login page's CSRF token, the
// login answer, the order pre-check's figures, the short-locate answers and refusals, the symbol
// suggestions and the instrument, and the cookies every reply may set. The input is one reply
// body, given to every reader (a body the server sent for one request may come back for any
// other); its lines are also the values of as many Set-Cookie headers.
//
// None may throw or crash; a reader that refuses a body says why, the record readers also where
// in the text; an instrument that was read is written so that it reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/dxtrade/account_wire.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/rest_replies.h"
#include "core/dxtrade/rest_support.h"
#include "core/json/record.h"
#include "core/model/records.h"

namespace {

using namespace corvex;

// " at line L column C" at the end of an error text, with L and C counted from 1 and naming a
// place no further than the text reaches.
void check_located(const std::string& error, std::string_view text) {
  const std::size_t at = error.rfind(" at line ");
  if (at == std::string::npos) std::abort();
  unsigned long line = 0;
  unsigned long column = 0;
  int used = 0;
  if (std::sscanf(error.c_str() + at, " at line %lu column %lu%n", &line, &column, &used) != 2) std::abort();
  if (at + static_cast<std::size_t>(used) != error.size()) std::abort();
  if (line == 0 || column == 0) std::abort();
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (line > lines) std::abort();
}

void check_csrf(std::string_view page) {
  const std::string token = dxtrade::csrf_from_page(page);
  if (token.find('"') != std::string::npos) std::abort();
  if (!token.empty() && page.find("content=\"" + token + "\"") == std::string_view::npos) std::abort();
}

void check_login(std::string_view body) {
  const auto outcome = dxtrade::login_outcome(body);
  if (outcome) return;
  // A body that is no JSON, or a login turned down in words of the platform's (never blank).
  const CoreError& e = outcome.error();
  if (e.kind() == CoreError::Kind::Io) {
    if (!e.message().starts_with("Failed to read JSON: ")) std::abort();
  } else if (e.kind() != CoreError::Kind::Login || e.message().find_first_not_of(" \t") == std::string::npos) {
    std::abort();
  }
}

void check_refusals(std::string_view body) {
  if (!dxtrade::pre_check_line(body).starts_with("[order] pre-check")) std::abort();
  if (auto refusal = dxtrade::locate_refusal(body); refusal && refusal->empty() && body.find("\"\"") == std::string_view::npos)
    std::abort();  // an empty reason is only ever the server's own empty message
  if (auto words = platform_message(body); words && words->find_first_not_of(" \t") == std::string::npos)
    std::abort();  // the platform's words are never blank
}

std::size_t check_suggestions(std::string_view body) {
  auto response = dxtrade::read_suggest_response(body);
  if (!response) {
    check_located(response.error(), body);
    return 0;
  }
  const std::size_t count = response->root.suggests.size();
  const auto matches = dxtrade::symbol_matches(std::move(*response));
  if (matches.size() != count) std::abort();
  std::size_t bytes = 0;
  for (const auto& m : matches) bytes += m.id.value_or("").size();
  return bytes;
}

void check_instrument(std::string_view body) {
  auto instrument = json::read_record_text_located<Instrument>(body);
  if (!instrument) {
    check_located(instrument.error(), body);
    return;
  }
  const std::string written = json::to_json_text(*instrument);
  auto again = json::read_record_text_located<Instrument>(written);
  if (!again || json::to_json_text(*again) != written) std::abort();
}

// A cookie is the text before the first ';' split at its first '=', both sides trimmed; the
// header the program sends back holds each cookie once.
std::size_t check_cookies(std::string_view body) {
  dxtrade::HeaderList headers;
  for (std::size_t start = 0; start <= body.size();) {
    const std::size_t end = std::min(body.find('\n', start), body.size());
    // Header names are compared without regard to case.
    headers.emplace_back(headers.size() % 2 == 0 ? "Set-Cookie" : "set-cookie",
                         std::string(body.substr(start, end - start)));
    start = end + 1;
  }
  headers.emplace_back("Content-Type", "application/json");
  dxtrade::CookieMap cookies;
  const std::size_t stored = dxtrade::merge_set_cookies(cookies, headers);
  if (stored > headers.size() - 1 || cookies.size() > stored) std::abort();
  auto trimmed = [](std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    return s.empty() || (space.find(s.front()) == std::string_view::npos && space.find(s.back()) == std::string_view::npos);
  };
  for (const auto& [name, value] : cookies) {
    if (name.find_first_of("=;") != std::string::npos || value.find(';') != std::string::npos) std::abort();
    if (!trimmed(name) || !trimmed(value)) std::abort();
  }
  return dxtrade::cookie_header(cookies).size() + dxtrade::cookie_name_list(cookies).size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  volatile std::size_t sink = 0;
  check_csrf(body);
  check_login(body);
  check_refusals(body);
  sink = sink + check_suggestions(body);
  check_instrument(body);
  sink = sink + check_cookies(body);
  return 0;
}
