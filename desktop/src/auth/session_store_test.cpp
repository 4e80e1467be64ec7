#include "desktop/src/auth/session_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/core/hex.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop {
namespace {

// Items by (service, account); counts the calls; can refuse writes or keep something else.
class MemoryKeychain final : public Keychain {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  int finds = 0;
  bool refuse_writes = false;
  bool keep_nothing = false;
  bool refuse_removals = false;  // as a locked keyring whose prompt was declined
  std::optional<std::string> find_error;

  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override {
    ++finds;
    if (find_error) return std::unexpected(*find_error);
    auto it = items.find({service, account});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status add_or_replace(const std::string& service, const std::string& account, const std::string& secret) override {
    if (refuse_writes) return fail("keychain unavailable: refused");
    if (!keep_nothing) items[{service, account}] = secret;
    return {};
  }
  Status remove(const std::string& service, const std::string& account) override {
    if (refuse_removals) return fail(std::string(kKeyringLocked));
    items.erase({service, account});
    return {};
  }
};

struct Keychains {
  std::shared_ptr<MemoryKeychain> tokens = std::make_shared<MemoryKeychain>();
  std::shared_ptr<MemoryKeychain> earlier = std::make_shared<MemoryKeychain>();
  KeychainStores stores() const { return {tokens, earlier}; }
  std::string& token(const std::string& account) { return tokens->items[{kTokensService, account}]; }
};

TEST(Keychain, StoredValuesAreHexOfUtf8Text) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"616263", "abc"}, {" 616263\n", "abc"}, {"4A4b", "JK"}, {"", ""},
      {"61626", std::nullopt}, {"zz", std::nullopt}, {"ff", std::nullopt}, {"c3a9", "\u00e9"}};
  for (const auto& [stored, value] : cases) {
    Keychains k;
    k.token("api-token") = stored;
    KeychainSlot slot("api-token", k.stores());
    auto read = slot.read("api-token");
    ASSERT_TRUE(read) << stored;
    EXPECT_EQ(*read, value) << stored;
  }
  EXPECT_EQ(hex_lower("abc"), "616263");
}

TEST(Keychain, TheEarlierStoreIsAskedUntilTheMarkerIsWritten) {
  {  // Nothing anywhere: the marker is written, the next process asks only the tokens service.
    Keychains k;
    KeychainSlot slot("api-token", k.stores());
    ASSERT_TRUE(slot.read_migrating());
    EXPECT_EQ(k.token("moved-api-token"), "31");
    KeychainSlot again("api-token", k.stores());
    k.earlier->finds = 0;
    EXPECT_EQ(*again.read_migrating(), std::nullopt);
    EXPECT_EQ(k.earlier->finds, 0);
  }
  {  // An earlier value is copied and answered; with the marker it is never read again.
    Keychains k;
    k.earlier->items[{kEarlierService, "api-token"}] = "plain";
    KeychainSlot slot("api-token", k.stores());
    EXPECT_EQ(*slot.read_migrating(), "plain");
    EXPECT_EQ(k.token("api-token"), hex_lower("plain"));
    k.tokens->items.erase({kTokensService, "api-token"});
    k.earlier->finds = 0;
    EXPECT_EQ(*KeychainSlot("api-token", k.stores()).read_migrating(), std::nullopt);
    EXPECT_EQ(k.earlier->finds, 0);
  }
  {  // A copy that fails still answers the value; the next start tries again.
    Keychains k;
    k.earlier->items[{kEarlierService, "api-token"}] = "plain";
    k.tokens->refuse_writes = true;
    EXPECT_EQ(*KeychainSlot("api-token", k.stores()).read_migrating(), "plain");
    EXPECT_EQ(*KeychainSlot("api-token", k.stores()).read_migrating(), "plain");
    EXPECT_EQ(k.earlier->finds, 2);
  }
  {  // An unreadable earlier item is asked once per process.
    Keychains k;
    k.earlier->find_error = "denied";
    KeychainSlot slot("api-token", k.stores());
    EXPECT_EQ(slot.read_migrating().error(), "denied");
    EXPECT_EQ(slot.read_migrating().error(), "the old keychain item was not readable");
    EXPECT_EQ(k.earlier->finds, 1);
  }
  {  // A keychain that silently keeps nothing.
    Keychains k;
    k.tokens->keep_nothing = true;
    EXPECT_EQ(KeychainSlot("api-token", k.stores()).store("v").error(), "the keychain did not keep the value");
  }
}

TEST(SessionStore, CurrentSessionOnlyBeforeItsExpiry) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2999-01-01T00:00:00Z", true}, {"2999-01-01t00:00:00.5+02:00", true}, {"2999-01-01 00:00:00-01:00", true},
      {"2000-01-01T00:00:00Z", false}, {"soon", false}, {"", false}, {"2999-02-30T00:00:00Z", false}};
  for (const auto& [expiry, current] : cases) {
    Keychains k;
    k.token("api-token") = hex_lower(stored_json({"tok", expiry}));
    SessionStore store(k.stores());
    EXPECT_EQ(store.current_session().has_value(), current) << expiry;
    EXPECT_TRUE(store.read_session()) << expiry;
  }
  EXPECT_EQ(rfc3339_seconds("1970-01-02T00:00:00+01:00"), 86400 - 3600);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LT(*rfc3339_seconds("2026-12-17T00:00:00Z"), now.count() + 86400 * 2);
}

TEST(SessionStore, ReadsTheKeychainOnceAndClearsOnlyItsOwnToken) {
  Keychains k;
  SessionStore store(k.stores());
  ASSERT_TRUE(store.save_session({"tok", "2999-01-01T00:00:00Z"}));
  EXPECT_EQ(k.token("api-token"), hex_lower(R"({"token":"tok","expires_at":"2999-01-01T00:00:00Z"})"));

  SessionStore later(k.stores());
  const int before = k.tokens->finds;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(later.current_session()->token, "tok");
  EXPECT_EQ(k.tokens->finds, before + 1);

  ASSERT_TRUE(later.save_session({"tok2", "2999-01-01T00:00:00Z"}));
  EXPECT_FALSE(later.clear_session_if_token("tok"));
  EXPECT_EQ(later.current_session()->token, "tok2");
  EXPECT_TRUE(later.clear_session_if_token("tok2"));
  EXPECT_FALSE(later.read_session());
  EXPECT_FALSE(k.tokens->items.contains({kTokensService, "api-token"}));

  // A failed save keeps the session in use; an expired one is still cleared by its token.
  ASSERT_TRUE(later.save_session({"old", "2000-01-01T00:00:00Z"}));
  k.tokens->refuse_writes = true;
  EXPECT_EQ(later.save_session({"new", "2999-01-01T00:00:00Z"}).error(),
            "couldn't save to the keychain: keychain unavailable: refused");
  EXPECT_EQ(later.read_session()->token, "old");
  EXPECT_TRUE(later.clear_session_if_token("old"));

  // A stored text that is no session is none, cached.
  Keychains bad;
  bad.token("api-token") = hex_lower(R"({"token":"t"})");
  SessionStore unreadable(bad.stores());
  EXPECT_FALSE(unreadable.read_session());
}

// A sign-out the keychain cannot carry out yet holds by its mark: the stored session is not taken
// again, the removal is tried again at the next start, and a sign-in ends the sign-out.
TEST(SessionStore, ASignOutHoldsByItsMarkUntilTheKeychainRemovesTheSession) {
  pellakin::testing::TempDir dir;
  const auto mark = dir.path() / "signed_out";
  Keychains k;
  k.token("api-token") = hex_lower(stored_json({"tok", "2999-01-01T00:00:00Z"}));
  auto held = [&] { return k.tokens->items.contains({kTokensService, "api-token"}); };
  k.tokens->refuse_removals = true;
  {
    SessionStore store(k.stores(), mark);
    EXPECT_EQ(store.current_session()->token, "tok");
    store.clear_session();
    EXPECT_FALSE(store.current_session());
    EXPECT_TRUE(held());
  }
  EXPECT_TRUE(std::filesystem::exists(mark));
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "started again, the removal still refused" : "started again, the removal let through");
    k.tokens->refuse_removals = refused;
    SessionStore store(k.stores(), mark);
    EXPECT_FALSE(store.current_session());
    EXPECT_EQ(held(), refused);
    EXPECT_EQ(std::filesystem::exists(mark), refused);
  }

  k.tokens->refuse_removals = true;
  {
    SessionStore store(k.stores(), mark);
    ASSERT_TRUE(store.save_session({"tok2", "2999-01-01T00:00:00Z"}));
    store.clear_session();
    EXPECT_TRUE(std::filesystem::exists(mark));
    ASSERT_TRUE(store.save_session({"tok3", "2999-01-01T00:00:00Z"}));
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
  SessionStore again(k.stores(), mark);
  EXPECT_EQ(again.current_session()->token, "tok3");
}

TEST(SessionStore, TheSecretServiceHoldsTheSessionAsHex) {
  pellakin::testing::TempDir dir;
  testing::SecretServiceSession service(dir.path());
  // The private keyring daemon itself, not the code under test, now and then fails to make its
  // login collection on a heavily loaded machine: then there is nothing to test against.
  if (!service.error().empty()) GTEST_SKIP() << service.error();
  service.use_in_this_process();
  // Items for the same service and account that other programs wrote (secret-tool, one with a
  // further attribute) are what a lookup may find: the save takes the place of both, whichever of
  // them the daemon's own replace happens to take.
  const std::vector<std::vector<std::string>> others{
      {}, {"xdg:schema", "org.freedesktop.Secret.Generic", "origin", "elsewhere"}};
  for (const auto& more : others) {
    std::vector<std::string> args{"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"};
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(service.secret_tool(args, hex_lower(R"({"token":"old","expires_at":"2030-01-01T00:00:00Z"})"))
                    .status.success());
  }
  SessionStore store(system_keychain_stores());
  ASSERT_TRUE(store.save_session({"tok", "2030-01-01T00:00:00Z"}));
  auto lookup = service.secret_tool({"lookup", "service", "app.corvessa.desktop.tokens", "account", "api-token"});
  EXPECT_EQ(lookup.out, hex_lower(R"({"token":"tok","expires_at":"2030-01-01T00:00:00Z"})"));
  auto listed = service.secret_tool({"search", "--all", "service", "app.corvessa.desktop.tokens", "account", "api-token"});
  const std::string found = listed.out + listed.err;
  std::size_t items = 0;
  for (auto at = found.find("secret = "); at != std::string::npos; at = found.find("secret = ", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << found;
  // No earlier store here: nothing to mark.
  auto marker = service.secret_tool({"lookup", "service", "app.corvessa.desktop.tokens", "account", "moved-api-token"});
  EXPECT_FALSE(marker.status.success()) << marker.out;

  // The first read runs on the store's own thread: until it ends the session is not known.
  SessionStore fresh(system_keychain_stores());
  fresh.wait_for_first_read();
  EXPECT_EQ(fresh.current_session()->token, "tok");
  fresh.clear_session();
  EXPECT_FALSE(fresh.read_session());
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return !service.secret_tool({"lookup", "service", "app.corvessa.desktop.tokens", "account", "api-token"})
                .status.success();
  }));
  SessionStore again(system_keychain_stores());
  again.wait_for_first_read();
  EXPECT_FALSE(again.read_session());

  // The keyring daemon started again under the running program (a crash, a password manager
  // serving the keychain quit and opened again): saves and reads go on, no restart needed.
  ASSERT_EQ(service.restart_unlocked(), "");
  ASSERT_TRUE(again.save_session({"tok2", "2030-01-01T00:00:00Z"}));
  SessionStore after(system_keychain_stores());
  after.wait_for_first_read();
  ASSERT_TRUE(after.current_session());
  EXPECT_EQ(after.current_session()->token, "tok2");

  // A crashed daemon the bus starts again on demand: the first call after it already goes on.
  ASSERT_EQ(service.crash_to_activatable(), "");
  ASSERT_TRUE(after.save_session({"tok3", "2030-01-01T00:00:00Z"}));
  auto stored = service.secret_tool({"lookup", "service", "app.corvessa.desktop.tokens", "account", "api-token"});
  EXPECT_EQ(stored.out, hex_lower(R"({"token":"tok3","expires_at":"2030-01-01T00:00:00Z"})"));
}

}  // namespace
}  // namespace pellakin::desktop
