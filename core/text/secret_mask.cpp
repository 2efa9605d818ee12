/*
 * Keeps a process-wide list of secrets under a mutex. HeldSecret adds to the list, and the deleter
 * shared by all its copies removes the entry. without_secret masks one secret's plain,
 * JSON-escaped and percent-encoded forms, and without_held_secrets applies it for each held secret
 * in turn. An atomic count lets text pass without the lock when nothing is held.
 */
#include "core/text/secret_mask.h"

#include <atomic>
#include <list>
#include <mutex>

#include "core/json/json_out.h"

namespace corvex::text {

namespace {

struct Held {
  std::mutex m;
  // List iterators stay valid while other entries come and go, so each hold erases only its own
  // entry, even when two holds carry the same secret.
  std::list<std::string> secrets;
  // Lets the texts of a program holding no secret pass without taking the lock.
  std::atomic<std::size_t> count{0};
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

std::string percent_encoded(std::string_view value, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // For example, '+' is not among query_value's kept characters and becomes "%2B".
    const bool plain = letter_or_digit || (c < 0x80 && kept.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: '"' (0x22) becomes "%22".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::string escaped;
  json::append_string(escaped, secret);
  escaped = escaped.substr(1, escaped.size() - 2);  // without its quotes
  const std::string encoded = query_value(secret);
  for (const std::string_view form : {std::string_view(escaped), std::string_view(encoded), secret}) {
    // The search resumes past the inserted "***", so the mask is never searched again.
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 3))
      text.replace(at, form.size(), "***");
  }
  return text;
}

HeldSecret::HeldSecret(std::string_view secret) {
  // A short secret leaves hold_ empty, and nothing is recorded.
  if (secret.size() < kShortestMaskedSecret) return;
  auto& h = held();
  std::list<std::string>::iterator at;
  {
    std::lock_guard lk(h.m);
    at = h.secrets.emplace(h.secrets.end(), secret);
    h.count.fetch_add(1);
  }
  // An empty pointer with a deleter: copies share one count, and the deleter runs once, when the
  // last copy goes, erasing this entry under the lock.
  hold_ = std::shared_ptr<const void>(nullptr, [at](const void*) {
    auto& all = held();
    std::lock_guard lk(all.m);
    all.secrets.erase(at);
    all.count.fetch_sub(1);
  });
}

std::optional<std::string> without_held_secrets(std::string_view text) {
  auto& h = held();
  // With no secret held, nothing is returned and the caller uses the text as it came.
  if (h.count.load() == 0) return std::nullopt;
  std::lock_guard lk(h.m);
  std::optional<std::string> out;
  for (const auto& secret : h.secrets) {
    const std::string_view now = out ? std::string_view(*out) : text;
    std::string masked = without_secret(std::string(now), secret);
    // Each secret is masked in the text already masked by the earlier ones.
    if (masked != now) out = std::move(masked);
  }
  return out;
}

}  // namespace corvex::text
