#include "engine/src/connector/dev_folders.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

using pellakin::testing::TestEngine;

void set(TestEngine& engine, const std::string& key, const std::string& value) {
  engine.exec_args("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, value);
}

TEST(DevFolders, SettingForms) {
  TestEngine engine;
  set(engine, "connector.devFolder", "/old");
  EXPECT_EQ(dev_folders(*engine.core()), (std::vector<DevFolder>{{"f0000000", "/old"}}));
  set(engine, "connector.devFolders", "not json");
  EXPECT_EQ(dev_folders(*engine.core()), (std::vector<DevFolder>{{"f0000000", "/old"}}));
  set(engine, "connector.devFolders",
      R"([{"id":"0123abcd","path":"/p"},{"id":"0123ABCD","path":"/q"},{"id":"0123abc","path":"/r"},{"id":"aaaaaaaa","path":""}])");
  EXPECT_EQ(dev_folders(*engine.core()), (std::vector<DevFolder>{{"0123abcd", "/p"}}));
  set(engine, "connector.devFolders", "[]");
  EXPECT_TRUE(dev_folders(*engine.core()).empty());
}

TEST(DevFolders, AtMostTwentyValidOnes) {
  TestEngine engine;
  Json list = Json::array();
  for (int i = 0; i < 3; ++i) list.push_back({{"id", "bad"}, {"path", "/x"}});
  for (int i = 0; i < 22; ++i) list.push_back({{"id", fmt::format("{:08x}", i)}, {"path", "/p" + std::to_string(i)}});
  set(engine, "connector.devFolders", json::write(list));
  auto folders = dev_folders(*engine.core());
  ASSERT_EQ(folders.size(), 20u);
  EXPECT_EQ(folders.front().path, "/p0");
  EXPECT_EQ(folders.back().path, "/p19");
}

TEST(DevFolders, ThreadPaths) {
  TestEngine engine;
  EXPECT_FALSE(find_thread(*engine.core(), false, 1));
  chat::Thread t;
  t.workspace_state = "ready";
  EXPECT_EQ(choose_thread_path("/ws", t), "/ws");  // ready without a worktree path
  t.worktree_path = "/wt";
  EXPECT_EQ(choose_thread_path("/ws", t), "/wt");
  t.workspace_state = "creating";
  EXPECT_EQ(choose_thread_path("/ws", t), "/ws");
  EXPECT_EQ(choose_thread_path("/ws", std::nullopt), "/ws");
  EXPECT_FALSE(thread_dev_folder_id(*engine.core(), 99));
}

TEST(DevFolderEntries, PathsShownShort) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/ann/Projects/app", "~/Projects/app"},
      {"/Users/ann", "~/"},
      {"/Users/anna/x", "\u2026/anna/x"},
      {"/Volumes/Work/app", "\u2026/Work/app"},
      {"/x", "\u2026///x"},
      {"/Users/ann/a\tb\nc", "~/abc"},
  };
  for (const auto& [path, shown] : cases) {
    auto entries = dev_folder_entries({{"0123abcd", path}}, "/Users/ann");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["path"], shown) << path;
  }
  auto long_one = dev_folder_entries({{"0123abcd", "/Users/ann/" + std::string(300, 'x')}}, "/Users/ann");
  EXPECT_EQ(long_one[0]["path"].get<std::string>(), "~/" + std::string(198, 'x'));
  EXPECT_EQ(json::write(long_one[0]).substr(0, 28), R"({"id":"0123abcd","name":"xxx)");
  EXPECT_TRUE(dev_folder_entries({}, "/Users/ann").empty());
}

TEST(PathLabel80, FileNameCleanedAndCut) {
  EXPECT_EQ(path_label_80("/a/b/" + std::string(100, 'n')), std::string(80, 'n'));
  EXPECT_EQ(path_label_80("/dev/my\tfolder"), "myfolder");
  EXPECT_EQ(path_label_80("/dev/my\xe2\x80\xa8" "folder\xe2\x80\xa9"), "myfolder");
  EXPECT_EQ(path_label_80("/dev/\xc3\xa4\xff"), "\xc3\xa4\xef\xbf\xbd");
  EXPECT_EQ(path_label_80("/dev/.."), "");
  EXPECT_EQ(path_label_80("/"), "");
}

}  // namespace
}  // namespace pellakin::connector
