// The keychain over the Secret Service: items carry the attributes "service" and "account", as
// secret-tool stores them, in the default collection.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <atomic>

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
  // What a store answers when the keyring it needs was not made: its prompt was declined or
  // could not be shown (the service's own text only names an object path).
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    g_error_free(error);
    return "keychain unavailable: there is no keyring to keep it in (its password was not chosen)";
  }
  std::string text = error->message ? error->message : "unknown error";
  bool unavailable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR;
  std::string out = unavailable ? "keychain unavailable: " + text : fmt::format("keychain read failed (code Some({}))", error->code);
  g_error_free(error);
  return out;
}

template <class T>
struct GObjectRef {
  T* p = nullptr;
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
};

class SecretServiceKeychain final : public Keychain {
 public:
  // A locked item is unlocked through the keyring's prompt once; after a declined prompt the
  // later reads of the process answer at once, so one decline is one prompt, not one per item.
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    GObjectRef<SecretService> ss{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error)};
    if (!ss.p) return std::unexpected(secret_error_text(error));
    GHashTable* attributes = secret_attributes_build(secret_schema(), "service", service.c_str(), "account",
                                                     account.c_str(), nullptr);
    GList* items = secret_service_search_sync(ss.p, secret_schema(), attributes, SECRET_SEARCH_NONE, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(secret_error_text(error));
    if (!items) return std::optional<std::string>();
    auto* item = SECRET_ITEM(items->data);
    auto answer = read_item(ss.p, item);
    g_list_free_full(items, g_object_unref);
    return answer;
  }

  Status add_or_replace(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (error) return std::unexpected(secret_error_text(error));
    if (!ok) return std::unexpected("keychain unavailable: the item was not stored");
    declined_ = false;  // the keyring is open again
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    secret_password_clear_sync(secret_schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) return std::unexpected(secret_error_text(error));
    return {};
  }

  bool may_prompt() const override { return true; }

 private:
  Result<std::optional<std::string>> read_item(SecretService* ss, SecretItem* item) {
    GError* error = nullptr;
    if (secret_item_get_locked(item)) {
      if (declined_) return std::unexpected(std::string(kKeyringLocked));
      GList* wanted = g_list_append(nullptr, item);
      GList* unlocked = nullptr;
      const gint count = secret_service_unlock_sync(ss, wanted, nullptr, &unlocked, &error);
      g_list_free(wanted);
      g_list_free_full(unlocked, g_object_unref);
      if (error) return std::unexpected(secret_error_text(error));
      if (count == 0) {
        declined_ = true;
        return std::unexpected(std::string(kKeyringLocked));
      }
    }
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      if (error) return std::unexpected(secret_error_text(error));
      return std::unexpected(std::string(kKeyringLocked));
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return std::optional<std::string>();
    const gchar* text = secret_value_get_text(value);
    std::optional<std::string> out = text ? std::optional<std::string>(text) : std::nullopt;
    secret_value_unref(value);
    if (!out) return std::unexpected(std::string("keychain read failed: the item is not text"));
    return out;
  }

  std::atomic<bool> declined_{false};
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  static auto keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

// The earlier store only ever existed on macOS.
std::shared_ptr<Keychain> earlier_keychain() { return nullptr; }

}  // namespace pellakin::desktop
