// The keychain over the Secret Service: items carry the attributes "service" and "account", as
// secret-tool stores them, in the default collection.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "desktop/src/platform/keychain.hpp"

namespace pellakin::desktop {
namespace {

const SecretSchema* secret_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// No Secret Service on the bus (or no bus) is the keychain being unavailable; anything the
// service itself refused is a failed call with its code.
std::string secret_error_text(GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    g_error_free(error);
    return std::string(kNoSecretService);
  }
  std::string text = error->message ? error->message : "unknown error";
  bool unavailable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR;
  std::string out = unavailable ? "keychain unavailable: " + text : fmt::format("keychain read failed (code Some({}))", error->code);
  g_error_free(error);
  return out;
}

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(secret_schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error) return std::unexpected(secret_error_text(error));
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Status add_or_replace(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (error) return std::unexpected(secret_error_text(error));
    if (!ok) return std::unexpected("keychain unavailable: the item was not stored");
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    secret_password_clear_sync(secret_schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) return std::unexpected(secret_error_text(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  static auto keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

// The earlier store only ever existed on macOS.
std::shared_ptr<Keychain> earlier_keychain() { return nullptr; }

}  // namespace pellakin::desktop
