#pragma once
// The credential layer: named secrets kept outside every file, in the user's credential store.
//
// An entry is named by a service and a user ("corvex"/"password"). On Linux the store is the
// desktop's Secret Service (see secret_service_store.h); tests and the headless driver use the
// in-memory store (memory_store.h) instead.
//
// Every operation of a real store is a blocking D-Bus round trip that may even wait for an unlock
// prompt. Callers run them on worker threads (the blocking pool), never on the GTK main thread.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

class CredentialError {
 public:
  enum class Kind {
    NotFound,     // no entry under that name
    Unreachable,  // no credential store to talk to (no session bus, no Secret Service on it)
    Failure,      // the store answered with an error
    Undecodable,  // the stored secret is not UTF-8 text
    TooLong,      // a value over its size limit
  };

  static CredentialError not_found() { return CredentialError(Kind::NotFound, {}, 0); }
  static CredentialError unreachable(std::string platform_text) {
    return CredentialError(Kind::Unreachable, std::move(platform_text), 0);
  }
  static CredentialError failure(std::string platform_text) {
    return CredentialError(Kind::Failure, std::move(platform_text), 0);
  }
  static CredentialError undecodable() { return CredentialError(Kind::Undecodable, {}, 0); }
  static CredentialError too_long(std::string attribute, std::size_t limit) {
    return CredentialError(Kind::TooLong, std::move(attribute), limit);
  }

  Kind kind() const { return kind_; }
  // "No matching entry found in secure storage", "Couldn't access platform secure storage: {}",
  // "Platform secure storage failure: {}", "Data is not UTF-8 encoded",
  // "Attribute '{}' is longer than platform limit of {} chars".
  std::string display() const;

  bool operator==(const CredentialError&) const = default;

 private:
  CredentialError(Kind kind, std::string detail, std::size_t limit)
      : kind_(kind), detail_(std::move(detail)), limit_(limit) {}
  Kind kind_;
  std::string detail_;
  std::size_t limit_;
};

// A secret may take at most 2560 bytes as UTF-16, that is 1280 code units (a character outside
// the Basic Multilingual Plane counts as two). The limit keeps secrets portable to stores that
// hold them as UTF-16, so a key saved here can be saved anywhere.
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;
inline constexpr std::size_t kMaxUserLength = 513;
inline constexpr std::size_t kMaxTargetLength = 32767;

struct CredentialEntry {
  std::string service;
  std::string user;
  std::string target;  // "user.service", the name under which the entry is shown to the user

  bool operator==(const CredentialEntry&) const = default;
};

// Names an entry and checks the name limits; talks to no store.
std::expected<CredentialEntry, CredentialError> open_credential_entry(std::string_view service,
                                                                      std::string_view user);

// The number of UTF-16 code units the text needs, or nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret as text; NotFound when there is no entry, Undecodable when the stored bytes are not
  // UTF-8.
  std::expected<std::string, CredentialError> read_secret(const CredentialEntry& entry);
  // Creates the entry or replaces its secret. A secret over the size limit (TooLong) or one that is
  // not UTF-8 (Undecodable) is refused before the store is asked.
  std::expected<void, CredentialError> write_secret(const CredentialEntry& entry, std::string_view secret);
  // Removes the entry; NotFound when there was none.
  std::expected<void, CredentialError> delete_secret(const CredentialEntry& entry);

 protected:
  virtual std::expected<std::string, CredentialError> load_bytes(const CredentialEntry& entry) = 0;
  virtual std::expected<void, CredentialError> store_bytes(const CredentialEntry& entry, std::string_view bytes) = 0;
  virtual std::expected<void, CredentialError> erase(const CredentialEntry& entry) = 0;
};

// The store that the program's credential operations use when none is passed: the Secret Service,
// unless start-up installed another one (the headless driver's in-memory store, a test's store).
std::shared_ptr<CredentialStore> credential_store();
void install_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace corvex
