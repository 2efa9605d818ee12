/*
 * Implements the three byte hooks over libsecret's blocking calls, matching items by the `service`
 * and `username` attributes of a generic schema. Each hook first refuses to run on the thread that
 * owns the default main context. It then makes one synchronous call and wraps the GError
 * out-parameter in ErrorPtr so it is freed on every return. map_error turns that error into
 * Unreachable or Failure. A lookup that finds no item, or a clear that removes none, becomes
 * not_found; storing labels the item with entry.target.
 */
#include "core/credentials/secret_service_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace corvex {

namespace {

// The widely used generic schema; DONT_MATCH_NAME makes lookups ignore the schema name, so items
// written by other tools under the same attributes (secret-tool, for one) are found too.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Deleter so a GError held in a unique_ptr is released with g_error_free.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Deleter so a SecretValue held in a unique_ptr drops its reference with secret_value_unref.
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Errors that mean there is no store to talk to: no session bus, no Secret Service on it, or the
// service went away. Anything the service itself answers is a Failure.
bool means_unreachable(const GError* error) {
  // Whole I/O and spawn error domains count as unreachable, since they come from reaching the bus
  // or starting the service, not from the service's answer.
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain == G_SPAWN_ERROR) return true;
  // Errors from any other domain, libsecret's own included, are Failures.
  if (error->domain != G_DBUS_ERROR) return false;
  // Within the D-Bus domain, only the listed codes (no owner, no reply or timeout, no bus, failed
  // activation) mean unreachable. Any other D-Bus code, such as access denied, is a Failure.
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
  }
}

CredentialError map_error(const ErrorPtr& error) {
  // A GError may carry a null message; the fallback keeps the CredentialError text non-empty.
  std::string text = error->message != nullptr ? error->message : "unknown error";
  if (means_unreachable(error.get())) return CredentialError::unreachable(std::move(text));
  return CredentialError::failure(std::move(text));
}

// The GTK thread runs the default main context; a blocking call there would freeze every window
// (and an unlock prompt could never be answered).
std::optional<CredentialError> refuse_on_main_loop_thread() {
  // g_main_context_is_owner is true only on the thread that has acquired the default context. A
  // worker thread that never acquired it passes this check.
  if (g_main_context_is_owner(g_main_context_default()))
    return CredentialError::failure("credential store called on the GTK main thread");
  return std::nullopt;
}

}  // namespace

std::expected<std::string, CredentialError> SecretServiceStore::load_bytes(const CredentialEntry& entry) {
  if (auto refused = refuse_on_main_loop_thread()) return std::unexpected(*refused);
  GError* raw = nullptr;
  // The lookup returns null without setting an error when no item matches, which is why both
  // results are checked below.
  std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
      &kSchema, nullptr, &raw, "service", entry.service.c_str(), "username", entry.user.c_str(), nullptr));
  // Taking ownership right after the call frees the error on every path out.
  ErrorPtr error(raw);
  if (error) return std::unexpected(map_error(error));
  if (!value) return std::unexpected(CredentialError::not_found());
  gsize length = 0;
  // The value is read with its explicit length and copied into a std::string by length. Embedded
  // NUL bytes and bytes that are not UTF-8 are therefore kept as stored, before `value` is
  // released at scope exit.
  const gchar* data = secret_value_get(value.get(), &length);
  return std::string(data, length);
}

std::expected<void, CredentialError> SecretServiceStore::store_bytes(const CredentialEntry& entry,
                                                                     std::string_view bytes) {
  if (auto refused = refuse_on_main_loop_thread()) return std::unexpected(*refused);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(bytes.empty() ? "" : bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
  GError* raw = nullptr;
  // libsecret updates an item whose attributes already match instead of adding a second one, so
  // storing twice for one pair replaces the secret.
  const gboolean ok =
      secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, entry.target.c_str(), value.get(),
                                        nullptr, &raw, "service", entry.service.c_str(), "username",
                                        entry.user.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return std::unexpected(map_error(error));
  // A false result without a GError still counts as a failed store.
  if (!ok) return std::unexpected(CredentialError::failure("the secret was not stored"));
  return {};
}

std::expected<void, CredentialError> SecretServiceStore::erase(const CredentialEntry& entry) {
  if (auto refused = refuse_on_main_loop_thread()) return std::unexpected(*refused);
  GError* raw = nullptr;
  // Clearing removes every matching item and returns FALSE when none matched.
  const gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &raw, "service", entry.service.c_str(),
                                                      "username", entry.user.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return std::unexpected(map_error(error));
  if (!removed) return std::unexpected(CredentialError::not_found());
  return {};
}

}  // namespace corvex
