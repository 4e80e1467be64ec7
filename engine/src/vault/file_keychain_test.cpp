#include "engine/src/vault/file_keychain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "base/core/hex.hpp"
#include "base/fs/fd.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::vault {
namespace {

constexpr const char* kKey = "correct horse battery staple";

std::string golden_bytes() {
  auto hex = testing::read_file(std::filesystem::path(VAULT_TESTDATA) / "keychain_golden.hex");
  return *hex_decode(text::trim(hex));
}

std::string iv_0_to_15() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
  return iv;
}

int file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::shared_ptr<FileKeychain> open_store(const testing::TempDir& dir, const std::string& key = kKey) {
  auto store = file_keychain_open(dir.path(), key);
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return *store;
}

// The golden file was written by testdata/make_keychain_golden.py, a separate implementation of
// the layout, so a change of the labels, the keystream, the tag or the JSON form shows here.
TEST(FileKeychainFormat, MatchesTheGoldenFileBothWays) {
  SecretMap secrets{{"API_TOKEN", "s3cr\"et\\\n"}, {"NAME", "h\xc3\xa9llo \xe2\x9c\x93"}, {"Z", ""}, {"A_B", "\x01\t"}};
  std::string golden = golden_bytes();
  EXPECT_EQ(hex_lower(encode_keychain_file(secrets, kKey, iv_0_to_15())), hex_lower(golden));
  auto back = decode_keychain_file(golden, kKey);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, secrets);
  EXPECT_EQ(kKeychainEncLabel.size(), 21u);
  EXPECT_EQ(kKeychainMacLabel.size(), 21u);
  EXPECT_NE(kKeychainEncLabel, kKeychainMacLabel);
}

TEST(FileKeychain, FirstWritesCreateThePrivateFileWithAFreshIvEachTime) {
  testing::TempDir dir;
  auto store = open_store(dir);
  const auto file = dir / "keychain.bin";
  EXPECT_EQ(store->get("TOKEN").value(), std::nullopt);
  EXPECT_TRUE(store->status().available);
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(store->set("TOKEN", "hunter2-value"));
  std::string first = testing::read_file(file);
  EXPECT_EQ(first.size(), 54u + std::string(R"({"TOKEN":"hunter2-value"})").size());
  EXPECT_EQ(first.substr(0, 6), "PKKC1\n");
  EXPECT_EQ(first.find("hunter2-value"), std::string::npos);
  EXPECT_EQ(file_mode(file), 0600);

  ASSERT_TRUE(store->set("TOKEN", "hunter2-value"));
  std::string second = testing::read_file(file);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_NE(second.substr(6, 16), first.substr(6, 16));
  EXPECT_NE(second, first);
  EXPECT_EQ(decode_keychain_file(first, kKey), decode_keychain_file(second, kKey));
  EXPECT_EQ(store->get("TOKEN").value(), "hunter2-value");
  // No temporary file is left beside it, only the lock file of changes.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"keychain.bin", std::string(kKeychainLockFileName)}));
}

TEST(FileKeychain, DeleteWithoutAFileWritesTheEmptyMap) {
  testing::TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store->remove("NEVER_STORED"));
  EXPECT_EQ(testing::read_file(dir / "keychain.bin").size(), 56u);
  ASSERT_TRUE(store->set("A", "1"));
  ASSERT_TRUE(store->set("B", "2"));
  ASSERT_TRUE(store->remove("A"));
  EXPECT_EQ(store->get("A").value(), std::nullopt);
  EXPECT_EQ(store->get("B").value(), "2");
}

TEST(FileKeychain, AnyNameAndAwkwardValuesComeBackUnchanged) {
  testing::TempDir dir;
  auto store = open_store(dir);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "quote \" and backslash \\"},
      {"with space and \xc3\xbc", "line\nbreak\r\n"},
      {".engine.github-device", "gho_token"},
      {"", "\xe2\x82\xac \xf0\x9f\x94\x91"},
  };
  for (const auto& [name, value] : cases) ASSERT_TRUE(store->set(name, value)) << name;
  auto reopened = open_store(dir);
  for (const auto& [name, value] : cases) EXPECT_EQ(reopened->get(name).value(), value) << name;
}

TEST(FileKeychain, DamagedOrForeignFileIsUnavailableAndNeverOverwritten) {
  testing::TempDir dir;
  {
    auto store = open_store(dir);
    ASSERT_TRUE(store->set("TOKEN", "a value long enough to span blocks of the keystream, twice over at least"));
  }
  const auto file = dir / "keychain.bin";
  const std::string good = testing::read_file(file);
  struct Case {
    std::string what;
    std::string bytes;
    std::string key;
  };
  std::vector<Case> cases;
  cases.push_back({"cut to 53 bytes", good.substr(0, 53), kKey});
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{10}, std::size_t{30}, good.size() - 1}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    cases.push_back({"byte " + std::to_string(at) + " flipped", flipped, kKey});
  }
  cases.push_back({"another master key", good, "another master key!"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir other;
    other.write("keychain.bin", c.bytes, 0644);
    auto store = open_store(other, c.key);
    EXPECT_EQ(file_mode(other / "keychain.bin"), 0600);
    auto status = store->status();
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.backend, "file");
    EXPECT_EQ(status.reason, "keychain.bin cannot be read with this master key");
    EXPECT_TRUE(store->file_unreadable());
    EXPECT_EQ(store->get("TOKEN").error(), "Could not read from the keychain");
    EXPECT_EQ(store->set("TOKEN", "new").error(), "Could not write to the keychain");
    EXPECT_EQ(store->remove("TOKEN").error(), "Could not write to the keychain");
    EXPECT_EQ(testing::read_file(other / "keychain.bin"), c.bytes);
  }
}

// Another process changing the file at the same time (here its steps, under the lock file as a
// second engine or `serve vault set` takes it): neither change is lost.
TEST(FileKeychain, AChangeWaitsForAnotherProcesssChangeAndKeepsIt) {
  testing::TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store->set("FIRST", "1"));
  UniqueFd other(::open((dir / std::string(kKeychainLockFileName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  auto theirs = decode_keychain_file(testing::read_file(dir / "keychain.bin"), kKey);
  ASSERT_TRUE(theirs);
  auto ours = std::async(std::launch::async, [&] { return store->set("OURS", "2"); });
  // Room for a change that does not wait to go first, as it would have without the lock.
  (void)ours.wait_for(std::chrono::milliseconds(200));
  (*theirs)["THEIRS"] = "3";
  dir.write("keychain.bin.new", encode_keychain_file(*theirs, kKey, new_keychain_iv()), 0600);
  std::filesystem::rename(dir / "keychain.bin.new", dir / "keychain.bin");
  ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
  ASSERT_TRUE(ours.get());
  EXPECT_EQ(store->get("FIRST").value(), "1");
  EXPECT_EQ(store->get("THEIRS").value(), "3");
  EXPECT_EQ(store->get("OURS").value(), "2");
  EXPECT_EQ(file_mode(dir / std::string(kKeychainLockFileName)), 0600);
}

TEST(FileKeychain, ShortKeysAreRefusedByByteLength) {
  testing::TempDir dir;
  EXPECT_EQ(file_keychain_open(dir.path(), "fifteen bytes!!").error(), "PELLAKIN_MASTER_KEY must be at least 16 characters");
  EXPECT_TRUE(file_keychain_open(dir.path(), "sixteen bytes!!!"));
}

}  // namespace
}  // namespace pellakin::vault
