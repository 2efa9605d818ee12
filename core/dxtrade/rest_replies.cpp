/*
 * Pulls small facts out of REST reply bodies. The CSRF token comes from a plain text search of the
 * HTML page, and the other readers parse JSON and probe fixed keys or pointers, checking each
 * value's type before reading it. Bodies that do not parse, or lack the expected shape, fall
 * through to a defined result: a login error, a logged raw body, or an accepted locate.
 */
#include "core/dxtrade/rest_replies.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/dxtrade/vor_log.h"
#include "core/json/parse.h"
#include "core/text/peer_text.h"

namespace corvex::dxtrade {

namespace {

// How much of a login answer without words of the platform's the trader is shown.
constexpr std::size_t kLoginAnswerShown = 120;

// For example, fixed(1234.5, 2) gives "1234.50". snprintf writes no more than the 64-byte buffer
// and always terminates it.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// For example, `<meta name="csrf" content="abc">` yields "abc". A missing marker, content
// attribute or closing quote gives empty text.
std::string csrf_from_page(std::string_view page) {
  const auto marker = page.find("name=\"csrf\"");
  if (marker == std::string_view::npos) return {};
  const auto content = page.find("content=\"", marker);
  if (content == std::string_view::npos) return {};
  // Nine is the length of `content="`, so start lands on the token's first character.
  const auto start = content + 9;
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

std::expected<void, CoreError> login_outcome(std::string_view body) {
  auto answer = json::parse_json_value(body);
  if (!answer) return std::unexpected(CoreError::io("Failed to read JSON: " + answer.error()));
  const auto ok = nlohmann::json::json_pointer("/loginInfoTO/successful");
  // Only a JSON boolean true succeeds; a string "true" or the number 1 goes on to the refusal
  // path.
  if (answer->contains(ok) && answer->at(ok).is_boolean() && answer->at(ok).get<bool>()) return {};
  // Turned down: the platform's own words, where its answer gives them.
  const auto said = nlohmann::json::json_pointer("/loginInfoTO/message");
  if (answer->contains(said) && answer->at(said).is_string()) {
    std::string words = text::clean_peer_text(answer->at(said).get_ref<const std::string&>());
    // A message that is empty, or only spaces and tabs after cleaning, falls through to the next
    // source of words.
    if (words.find_first_not_of(" \t") != std::string::npos) return std::unexpected(CoreError::login(std::move(words)));
  }
  if (auto words = platform_message(body)) return std::unexpected(CoreError::login(std::move(*words)));
  return std::unexpected(CoreError::login("the platform did not confirm the login: " +
                                          text::clean_peer_text(body, kLoginAnswerShown)));
}

std::string pre_check_line(std::string_view body) {
  auto parsed = json::parse_json_value(body);
  // Figures are printed only when resultingBP is a number. A missing estimatedBPEffect prints as
  // 0.0000, and a missing or non-boolean potentialDayTrader prints as false. For example,
  // resultingBP 1000 and effect -12.5 give "resultingBP=1000.00, estimatedBPEffect=-12.5000,
  // PDT=false".
  if (parsed && parsed->is_object()) {
    auto bp = parsed->find("resultingBP");
    if (bp != parsed->end() && bp->is_number()) {
      double effect = 0.0;
      if (auto e = parsed->find("estimatedBPEffect"); e != parsed->end() && e->is_number()) effect = e->get<double>();
      bool pdt = false;
      const auto pointer = nlohmann::json::json_pointer("/metrics/potentialDayTrader");
      if (parsed->contains(pointer) && parsed->at(pointer).is_boolean()) pdt = parsed->at(pointer).get<bool>();
      return "[order] pre-check: resultingBP=" + fixed(bp->get<double>(), 2) +
             ", estimatedBPEffect=" + fixed(effect, 4) + ", PDT=" + (pdt ? "true" : "false");
    }
  }
  // Non-JSON bodies, non-objects and objects without a numeric resultingBP all end up here.
  return "[order] pre-check response: " + masked_cut(body, 500);
}

std::optional<std::string> locate_refusal(std::string_view body) {
  auto parsed = json::parse_json_value(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_string()) return std::nullopt;
  const auto& word = status->get_ref<const std::string&>();
  // The status match is case sensitive, so "failed" or "Error" counts as accepted.
  if (word != "FAILED" && word != "ERROR") return std::nullopt;
  auto message = parsed->find("message");
  if (message != parsed->end() && message->is_string()) return message->get<std::string>();
  return std::string("unknown error");
}

// The response is taken by value so that each suggestion's strings can be moved out instead of
// copied. An absent or null id leaves the match's id at its default.
std::vector<SymbolMatch> symbol_matches(MultiAssetSuggestResponse response) {
  std::vector<SymbolMatch> out;
  out.reserve(response.root.suggests.size());
  for (auto& s : response.root.suggests) {
    SymbolMatch m;
    if (s.id && !s.id->is_null()) m.id = json_value_to_string(*s.id);
    m.name = std::move(s.name);
    m.description = std::move(s.description);
    m.type = std::move(s.type);
    m.exchange = std::move(s.exchange);
    m.tick_size = s.tickSize;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace corvex::dxtrade
