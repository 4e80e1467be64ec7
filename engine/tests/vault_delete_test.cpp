// Removing a vault entry from a served engine whose keychain file cannot be opened (a wrong
// master key): refused as the host command refuses it, so the entry stays listed as long as its
// secret is stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

TEST(VaultDelete, AStoreThatCannotBeOpenedKeepsTheEntryAndItsSecret) {
  const std::string right_key = "a vault delete test master key";
  auto store_secret = [&](const std::filesystem::path& data) {
    auto stored = run_engine({"serve", "vault", "set", "GH_TOKEN", "--data-dir", data.string()},
                             {{"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", right_key}}, "ghp_secretvalue\n");
    EXPECT_EQ(stored.code, 0) << stored.err;
  };
  ClaudeServe s(R"({"steps": []})", {{"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", "not the master key"}},
                std::nullopt, store_secret);
  ASSERT_TRUE(s.ready()) << s.why();
  const std::string sealed = read_file(s.data() / "keychain.bin");
  ASSERT_FALSE(sealed.empty());

  auto owner = run_engine({"call", "vault_delete", R"({"name":"GH_TOKEN"})", "--data-dir", s.data().string()});
  EXPECT_EQ(owner.code, 1) << owner.out;
  EXPECT_EQ(owner.err, "No keychain available\n");

  auto listed = s.rpc("vault_list", Json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u) << json::write(*listed);
  EXPECT_EQ((*listed)[0]["name"], "GH_TOKEN");
  EXPECT_EQ(read_file(s.data() / "keychain.bin"), sealed);
}

}  // namespace
}  // namespace pellakin::e2e
