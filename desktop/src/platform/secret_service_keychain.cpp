// The keychain over the Secret Service: items carry the attributes "service" and "account", as
// secret-tool stores them, in the default collection.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/platform/keychain.hpp"
#include "desktop/src/platform/session_bus.hpp"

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

// The service could not be had: without a session bus GLib's text names only its last try.
std::string service_error_text(GError* error) {
  if (session_bus_found()) return secret_error_text(error);
  if (error) g_error_free(error);
  return std::string(kKeychainNoSessionBus);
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
  SecretServiceKeychain() : ending_(g_cancellable_new()) {}
  ~SecretServiceKeychain() override { g_object_unref(ending_); }

  // A locked item is unlocked through the keyring's prompt once; after a declined prompt the
  // later calls of the process answer at once, so one decline is one prompt, not one per item.
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    GObjectRef<SecretService> ss{secret_service(SECRET_SERVICE_OPEN_SESSION, &error)};
    if (!ss.p) return std::unexpected(service_error_text(error));
    GList* items = search(ss.p, service, account, SECRET_SEARCH_NONE, &error);
    if (error) return std::unexpected(secret_error_text(error));
    if (!items) return std::optional<std::string>();
    auto* item = SECRET_ITEM(items->data);
    auto answer = read_item(ss.p, item);
    g_list_free_full(items, g_object_unref);
    return answer;
  }

  Status add_or_replace(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    GObjectRef<SecretService> ss{secret_service(SECRET_SERVICE_NONE, &error)};
    if (!ss.p) return std::unexpected(service_error_text(error));
    GObjectRef<SecretCollection> into{
        secret_collection_for_alias_sync(ss.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, ending_, &error)};
    if (error) return std::unexpected(secret_error_text(error));
    const std::string label = service + " " + account;
    gboolean ok = false;
    std::string stored;
    {
      PromptWatch watch(*this, ss.p);
      if (into.p) {
        GHashTable* attributes = attributes_of(service, account);
        SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
        GObjectRef<SecretItem> item{secret_item_create_sync(into.p, secret_schema(), attributes, label.c_str(), value,
                                                            SECRET_ITEM_CREATE_REPLACE, ending_, &error)};
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        ok = item.p != nullptr;
        if (item.p) stored = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.p));
      } else {
        // No default keyring yet: this store makes one, asking the user for its password.
        ok = secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                        ending_, &error, "service", service.c_str(), "account", account.c_str(),
                                        nullptr);
      }
    }
    if (error) return std::unexpected(secret_error_text(error));
    if (!ok) return std::unexpected("keychain unavailable: the item was not stored");
    declined_ = false;  // the keyring is open again
    return remove_others(ss.p, service, account, stored);
  }

  // A locked item is unlocked as a read does it, so a declined prompt is not shown again for it.
  Status remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    GObjectRef<SecretService> ss{secret_service(SECRET_SERVICE_NONE, &error)};
    if (!ss.p) return std::unexpected(service_error_text(error));
    GList* items = search(ss.p, service, account, SECRET_SEARCH_ALL, &error);
    if (error) return std::unexpected(secret_error_text(error));
    return delete_items(ss.p, items, [](SecretItem*) { return false; });
  }

  bool may_prompt() const override { return true; }

  // A cancelled call that waits on a prompt makes libsecret send the prompt's Dismiss; the bus is
  // flushed so that the call leaves before the process does.
  void dismiss_prompts() override {
    g_cancellable_cancel(ending_);
    GDBusConnection* bus = nullptr;
    {
      std::lock_guard lock(prompt_mutex_);
      if (prompt_bus_) bus = G_DBUS_CONNECTION(g_object_ref(prompt_bus_));
    }
    if (!bus) return;
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

 private:
  // libsecret keeps one service for the process, with the session it opened with the daemon that
  // owned the Secret Service's name then: once another owns it (the keyring daemon started again,
  // a password manager serving the name quit and opened again) every call through the kept one
  // fails until the program restarts. The owner is asked at each call; a new one gets a new service.
  // With no owner now (the daemon gone, an activatable one not started again yet) the kept service
  // goes too: the call starts a new one rather than fail on the old one's session.
  SecretService* secret_service(SecretServiceFlags flags, GError** error) {
    if (auto owner = secrets_owner()) {
      std::lock_guard lock(owner_mutex_);
      if (!owner_.empty() && *owner != owner_) secret_service_disconnect();
      owner_ = std::move(*owner);
    }
    return secret_service_get_sync(flags, ending_, error);
  }

  // The bus's unique name of the Secret Service's owner, "" when it has none (an activatable
  // service not started yet); nothing without a bus.
  std::optional<std::string> secrets_owner() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, ending_, nullptr);
    if (!bus) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, ending_, nullptr);
    g_object_unref(bus);
    if (!reply) return std::string();
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string out = name ? name : "";
    g_variant_unref(reply);
    return out;
  }

  // Names the bus of a call that may show a prompt while it runs.
  class PromptWatch {
   public:
    PromptWatch(SecretServiceKeychain& owner, SecretService* ss) : owner_(owner) {
      std::lock_guard lock(owner_.prompt_mutex_);
      if (owner_.prompting_++ == 0)
        owner_.prompt_bus_ = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(ss))));
    }
    ~PromptWatch() {
      std::lock_guard lock(owner_.prompt_mutex_);
      if (--owner_.prompting_ == 0 && owner_.prompt_bus_) {
        g_object_unref(owner_.prompt_bus_);
        owner_.prompt_bus_ = nullptr;
      }
    }
    PromptWatch(const PromptWatch&) = delete;
    PromptWatch& operator=(const PromptWatch&) = delete;

   private:
    SecretServiceKeychain& owner_;
  };

  // The store replaces at most one item, the one the keyring daemon picks among those it matches
  // (one with further attributes too): any other for the same service and account stays beside it,
  // and a lookup may find that one. Every match but the item just stored goes: `stored` is its
  // path; empty, one in a keyring made by the store itself.
  Status remove_others(SecretService* ss, const std::string& service, const std::string& account,
                       const std::string& stored) {
    GError* error = nullptr;
    if (!stored.empty()) {
      GList* items = search(ss, service, account, SECRET_SEARCH_ALL, &error);
      if (error) return std::unexpected(secret_error_text(error));
      return delete_items(ss, items, [&](SecretItem* item) {
        return stored == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
      });
    }
    GObjectRef<SecretCollection> stored_in{
        secret_collection_for_alias_sync(ss, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, ending_, &error)};
    if (error) return std::unexpected(secret_error_text(error));
    const std::string collection =
        stored_in.p ? std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(stored_in.p))) + "/" : std::string();
    GList* items = search(ss, service, account, SECRET_SEARCH_ALL, &error);
    if (error) return std::unexpected(secret_error_text(error));
    return delete_items(ss, items, [&](SecretItem* item) {
      gchar* schema = secret_item_get_schema_name(item);
      const bool stored = g_strcmp0(schema, secret_schema()->name) == 0 &&
                          (collection.empty() ||
                           std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))).starts_with(collection));
      g_free(schema);
      return stored;
    });
  }

  // Deletes each of `items` that `keep` does not keep, unlocking it as a read does; frees the list.
  Status delete_items(SecretService* ss, GList* items, const std::function<bool(SecretItem*)>& keep) {
    Status out;
    for (GList* at = items; at && out; at = at->next) {
      auto* item = SECRET_ITEM(at->data);
      if (keep(item)) continue;
      out = unlock(ss, item);
      GError* error = nullptr;
      if (out && !secret_item_delete_sync(item, ending_, &error))
        out = std::unexpected(error ? secret_error_text(error) : std::string("keychain unavailable: the item was not removed"));
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  static GHashTable* attributes_of(const std::string& service, const std::string& account) {
    return secret_attributes_build(secret_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  }

  GList* search(SecretService* ss, const std::string& service, const std::string& account, SecretSearchFlags flags,
                GError** error) {
    GHashTable* attributes = attributes_of(service, account);
    GList* items = secret_service_search_sync(ss, secret_schema(), attributes, flags, ending_, error);
    g_hash_table_unref(attributes);
    return items;
  }

  // One prompt at a time: a second caller (another store's queue) waits for the first's answer,
  // so a decline there is not followed by a prompt of its own.
  Status unlock(SecretService* ss, SecretItem* item) {
    if (!secret_item_get_locked(item)) return {};
    std::lock_guard one_prompt(unlock_mutex_);
    if (declined_) return std::unexpected(std::string(kKeyringLocked));
    GError* error = nullptr;
    GList* wanted = g_list_append(nullptr, item);
    GList* unlocked = nullptr;
    gint count = 0;
    {
      PromptWatch watch(*this, ss);
      count = secret_service_unlock_sync(ss, wanted, ending_, &unlocked, &error);
    }
    g_list_free(wanted);
    g_list_free_full(unlocked, g_object_unref);
    if (error) return std::unexpected(secret_error_text(error));
    if (count == 0) {
      declined_ = true;
      return std::unexpected(std::string(kKeyringLocked));
    }
    return {};
  }

  Result<std::optional<std::string>> read_item(SecretService* ss, SecretItem* item) {
    if (auto open = unlock(ss, item); !open) return std::unexpected(open.error());
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, ending_, &error)) {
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

  GCancellable* ending_;  // cancelled at quit: every call after it fails at once
  std::atomic<bool> declined_{false};
  std::mutex unlock_mutex_;  // held while a prompt is up, on a keychain queue's thread only
  std::mutex prompt_mutex_;  // guards what follows
  int prompting_ = 0;
  GDBusConnection* prompt_bus_ = nullptr;
  std::mutex owner_mutex_;  // guards owner_
  std::string owner_;       // the Secret Service's owner at the last call
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  static auto keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

// The earlier store only ever existed on macOS.
std::shared_ptr<Keychain> earlier_keychain() { return nullptr; }

}  // namespace pellakin::desktop
