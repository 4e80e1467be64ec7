#include "engine/src/vault/choose_keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/regex/regex.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/vault/file_keychain.hpp"
#include "engine/src/vault/keychain_store.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::vault {
namespace {

using ::pellakin::testing::TempDir;
using ::pellakin::testing::read_file;

int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

KeychainChoice file_choice(std::optional<std::string> master_key = std::nullopt) {
  return {std::string("file"), std::move(master_key)};
}

TEST(ChooseKeychain, TheChoiceIsExact) {
  TempDir dir;
  for (std::optional<std::string> system : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("system")}) {
    auto store = choose_keychain_with(dir / "data", {system, std::nullopt});
    ASSERT_TRUE(store);
    EXPECT_NE(dynamic_cast<KeychainStore*>(store->get()), nullptr);
  }
  for (const char* bad : {"File", " file", "file ", "files", "SYSTEM"}) {
    auto store = choose_keychain_with(dir / "data", {std::string(bad), std::nullopt});
    ASSERT_FALSE(store) << bad;
    EXPECT_EQ(store.error(), "PELLAKIN_KEYCHAIN must be file or system");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(ChooseKeychain, AFreshFolderGetsAPrivateGeneratedKeyAndNoVaultFileYet) {
  TempDir dir;
  auto data = dir / "deep/data";
  auto store = choose_keychain_with(data, file_choice());
  ASSERT_TRUE(store) << store.error();
  std::string key = read_file(data / "keychain.key");
  EXPECT_TRUE(Regex::fixed("^[0-9a-f]{64}$").is_match(key)) << key;
  EXPECT_EQ(mode_of(data / "keychain.key"), 0600);
  EXPECT_FALSE(std::filesystem::exists(data / "keychain.bin"));
  EXPECT_TRUE((*store)->status().available);
  EXPECT_EQ((*store)->status().backend, "file");

  // The next start reuses the key and reads what the first one wrote.
  ASSERT_TRUE((*store)->set("A", "kept"));
  auto again = choose_keychain_with(data, file_choice());
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(data / "keychain.key"), key);
  EXPECT_EQ((*again)->get("A").value(), "kept");
}

TEST(ChooseKeychain, MasterKeyRules) {
  TempDir dir;
  dir.write("data/keychain.key", "0123456789abcdef0123456789abcdef\n", 0644);
  // The key file's text is trimmed and its mode tightened.
  auto from_file = choose_keychain_with(dir / "data", file_choice());
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(mode_of(dir / "data/keychain.key"), 0600);
  ASSERT_TRUE((*from_file)->set("A", "1"));
  auto direct = file_keychain_open(dir / "data", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ((*direct)->get("A").value(), "1");

  // A given key wins over the file, even when it is only white space.
  auto blank = choose_keychain_with(dir / "data", file_choice(" \t "));
  EXPECT_EQ(blank.error(), "PELLAKIN_MASTER_KEY must be at least 16 characters");
  auto padded = choose_keychain_with(dir / "data", file_choice("  0123456789abcdef0123456789abcdef  "));
  ASSERT_TRUE(padded);
  EXPECT_EQ((*padded)->get("A").value(), "1");

  TempDir short_key;
  short_key.write("keychain.key", "too short", 0600);
  EXPECT_EQ(choose_keychain_with(short_key.path(), file_choice()).error(),
            "PELLAKIN_MASTER_KEY must be at least 16 characters");
  TempDir not_text;
  not_text.write("keychain.key", "\xff\xfe not utf-8 at all, long enough", 0600);
  EXPECT_EQ(choose_keychain_with(not_text.path(), file_choice()).error(), "Could not read the keychain key file");
}

TEST(ChooseKeychain, AVaultFileOfAnotherKeyWarnsAndTheStoreSaysSo) {
  TempDir dir;
  {
    auto store = choose_keychain_with(dir.path(), file_choice("the first master key"));
    ASSERT_TRUE((*store)->set("A", "1"));
  }
  ::testing::internal::CaptureStderr();
  auto store = choose_keychain_with(dir.path(), file_choice("the second master key"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store);
  EXPECT_EQ(err, std::string(kUnreadableWarning) + "\n");
  EXPECT_EQ((*store)->status().reason, "keychain.bin cannot be read with this master key");
}

// What `vault set` does with the file store: the checks and the store's set, then the row.
TEST(ChooseKeychain, StoringASecretThroughTheVaultKeepsItEncryptedAndRefusesADamagedFile) {
  pellakin::testing::VaultEngine engine(std::make_shared<pellakin::testing::MemorySecretStore>());
  auto store = choose_keychain_with(engine.core()->data_dir, file_choice());
  ASSERT_TRUE(store) << store.error();
  engine.core()->vault.with([&](auto& s) { s = *store; });
  const auto bin = engine.core()->data_dir / "keychain.bin";

  auto entry = vault::vault_store_secret(*engine.core(), "OPENAI_KEY", "sk-live-abcdefgh", std::nullopt, "manual");
  ASSERT_TRUE(entry) << entry.error();
  std::string first = read_file(bin);
  EXPECT_EQ(first.substr(0, 4), "PKKC");
  EXPECT_EQ(first.size(), 54u + std::string(R"({"OPENAI_KEY":"sk-live-abcdefgh"})").size());
  EXPECT_EQ(first.find("sk-live-abcdefgh"), std::string::npos);
  EXPECT_EQ(mode_of(bin), 0600);
  EXPECT_EQ(mode_of(engine.core()->data_dir / "keychain.key"), 0600);
  ASSERT_TRUE(vault::vault_store_secret(*engine.core(), "OPENAI_KEY", "sk-live-abcdefgh", std::nullopt, "manual"));
  std::string second = read_file(bin);
  EXPECT_NE(first.substr(6, 16), second.substr(6, 16));

  std::string damaged = second;
  damaged[40] = static_cast<char>(damaged[40] ^ 0x80);
  engine.dir().write("data/keychain.bin", damaged, 0600);
  EXPECT_EQ((*store)->status().reason, "keychain.bin cannot be read with this master key");
  auto refused = vault::vault_store_secret(*engine.core(), "OTHER", "value", std::nullopt, "manual");
  EXPECT_EQ(refused.error(), "No keychain available");
  EXPECT_EQ(read_file(bin), damaged);
}

TEST(ProcessSecrets, AreTakenOutOfTheEnvironmentAndScrubbed) {
  testing::ScopedEnv key("PELLAKIN_MASTER_KEY", "master-key-for-the-env-test");
  testing::ScopedEnv session("BW_SESSION", "bw-session-for-the-env-test");
  auto taken = read_and_clear_process_secrets();
  EXPECT_EQ(taken.master_key, "master-key-for-the-env-test");
  EXPECT_EQ(taken.bitwarden_session, "bw-session-for-the-env-test");
  EXPECT_EQ(std::getenv("PELLAKIN_MASTER_KEY"), nullptr);
  EXPECT_EQ(std::getenv("BW_SESSION"), nullptr);
  EXPECT_EQ(rt::redact_secrets("k=master-key-for-the-env-test s=bw-session-for-the-env-test"), "k=[REDACTED] s=[REDACTED]");

  testing::ScopedEnv empty("PELLAKIN_MASTER_KEY", "");
  EXPECT_EQ(read_and_clear_process_secrets().master_key, "");
}

// A management command writes one line for a store it cannot use: nothing at opening, the
// choice's own error or the store's reason as its refusal.
TEST(OpenManagementStore, WritesNothingAndGivesTheOneLineOfItsRefusal) {
  TempDir dir;
  testing::ScopedEnv choice("PELLAKIN_KEYCHAIN", "vault");
  ::testing::internal::CaptureStderr();
  auto chosen = open_management_store(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(chosen.refusal(), "PELLAKIN_KEYCHAIN must be file or system");
  EXPECT_FALSE(chosen.store->status().available);
  EXPECT_EQ(chosen.store->get("A").error(), "No keychain available");
}

// The Secret Service is asked nothing at the opening (a command that needs no store waits for
// none, nor prompts), and once for a command's own check and its refusal line together.
TEST(OpenManagementStore, AsksTheStoreItsStatusOnlyWhenNeededAndOnce) {
  struct Counted final : core::SecretStore {
    int asked = 0;
    bool available = false;
    core::SecretStoreStatus status() override {
      ++asked;
      return {"secret-service", available, available ? std::nullopt : std::optional<std::string>("no bus")};
    }
    Status set(const std::string&, const std::string&) override { return {}; }
    Result<std::optional<std::string>> get(const std::string&) override { return std::optional<std::string>(); }
    Status remove(const std::string&) override { return {}; }
  };
  for (bool available : {false, true}) {
    auto below = std::make_shared<Counted>();
    below->available = available;
    auto chosen = management_store_of(std::shared_ptr<core::SecretStore>(below));
    EXPECT_EQ(below->asked, 0);
    EXPECT_EQ(vault_check_and_set(*chosen.store, "K", "v").has_value(), available);
    const std::optional<std::string> refused =
        available ? std::nullopt : std::optional(no_keychain_line({"secret-service", false, "no bus"}));
    EXPECT_EQ(chosen.refusal(), refused);
    EXPECT_EQ(below->asked, 1);
  }
}

}  // namespace
}  // namespace pellakin::vault
