#include "engine/src/platform/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::platform {
namespace {
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Keychain, ItemsByServiceAndAccount) {
  testing::TempDir dir;
  FileKeychain keychain(dir / "config" / "pellakin");
  EXPECT_TRUE(keychain.available());
  EXPECT_EQ(*keychain.find("svc", "A"), std::nullopt);
  std::string binary("line\nbreak\x00\xff", 12);
  ASSERT_TRUE(keychain.store("svc", "A", "first"));
  ASSERT_TRUE(keychain.store("svc", "A", binary));
  ASSERT_TRUE(keychain.store("svc", "B", "b"));
  ASSERT_TRUE(keychain.store("other", "A", "elsewhere"));
  EXPECT_EQ(*keychain.find("svc", "A"), binary);
  EXPECT_EQ(*keychain.find("other", "A"), "elsewhere");

  // Another handle on the same folder sees the same items; the files are the user's alone.
  FileKeychain again(dir / "config" / "pellakin");
  EXPECT_EQ(*again.find("svc", "B"), "b");
  EXPECT_EQ(mode_of(dir / "config" / "pellakin"), 0700u);
  EXPECT_EQ(mode_of(dir / "config" / "pellakin" / "login-keychain.json"), 0600u);
  EXPECT_EQ(testing::read_file(dir / "config" / "pellakin" / "login-keychain.json").find("first"), std::string::npos);

  ASSERT_TRUE(keychain.remove("svc", "A"));
  ASSERT_TRUE(keychain.remove("svc", "A"));
  EXPECT_EQ(*keychain.find("svc", "A"), std::nullopt);
  EXPECT_EQ(*keychain.find("svc", "B"), "b");
}

TEST(Keychain, DamagedOrForeignStoresAreNeitherReadNorOverwritten) {
  testing::TempDir dir;
  auto folder = dir / "kc";
  dir.write("kc/login-keychain.json", "{not json", 0600);
  FileKeychain damaged(folder);
  EXPECT_EQ(damaged.find("s", "a").error(), "Could not read from the keychain");
  EXPECT_EQ(damaged.store("s", "a", "v").error(), "Could not write to the keychain");
  EXPECT_EQ(testing::read_file(folder / "login-keychain.json"), "{not json");

  // A folder of ours that others could look into is closed; a link in its place is refused.
  ::chmod(folder.c_str(), 0755);
  std::filesystem::remove(folder / "login-keychain.json");
  EXPECT_TRUE(FileKeychain(folder).available());
  EXPECT_EQ(mode_of(folder), 0700u);
  std::filesystem::create_directory_symlink(folder, dir / "link");
  EXPECT_FALSE(FileKeychain(dir / "link").available());
  EXPECT_FALSE(FileKeychain(std::nullopt).available());
  EXPECT_EQ(FileKeychain(std::nullopt).store("s", "a", "v").error(), "Could not write to the keychain");
}

TEST(Keychain, ServiceNames) {
  for (const char* ok : {"pellakin.vault", "a", "app.corvessa.desktop.engine", "A_b-9"}) {
    EXPECT_TRUE(check_vault_service_name(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string("-a"), std::string(".a"), std::string(65, 'a'),
                          std::string("a b"), std::string("a/b")}) {
    auto r = check_vault_service_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "the keychain service name must be 1 to 64 letters, digits, '.', '_' or '-'");
  }
  EXPECT_TRUE(check_vault_service_name(std::string(64, 'a')));
}

// Process-wide: this is the only test of the executable that chooses or reads the name.
TEST(Keychain, ServiceNameIsChosenOnce) {
  EXPECT_EQ(set_vault_service_name("-bad").error(),
            "the keychain service name must be 1 to 64 letters, digits, '.', '_' or '-'");
  ASSERT_TRUE(set_vault_service_name("app.test-runner"));
  EXPECT_TRUE(set_vault_service_name("app.test-runner"));
  EXPECT_EQ(set_vault_service_name("app.other").error(), "the keychain service was already chosen");
  EXPECT_EQ(vault_service_name(), "app.test-runner");
}

}  // namespace pellakin::platform
