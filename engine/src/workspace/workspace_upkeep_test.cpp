// The chat workspace's upkeep helpers: port listings, editor lookup, clean-up rules and the
// background removal of checkpoint refs whose tasks are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/workspace/checkpoint_cleanup.hpp"
#include "engine/src/workspace/coding_ports.hpp"
#include "engine/src/workspace/editor_list.hpp"
#include "engine/src/workspace/file_list.hpp"
#include "engine/src/workspace/terminal_session.hpp"
#include "engine/src/workspace/worktree_cleanup.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::workspace {
namespace {

namespace stdfs = std::filesystem;

TEST(WorkspaceCachePrune, EntriesIdleFor900SecondsGoAndLaterOnesStay) {
  auto now = std::chrono::steady_clock::now();
  auto& cache = workspace_file_cache();
  {
    std::lock_guard held(cache.lock);
    cache.entries.clear();
    cache.entries["/a"].last_used = now - std::chrono::seconds(899);
    cache.entries["/b"].last_used = now - std::chrono::seconds(900);
    cache.entries["/c"].last_used = now + std::chrono::seconds(5);
  }
  EXPECT_EQ(workspace_cache_prune(now), 1u);
  EXPECT_EQ(workspace_cache_prune(now), 0u);
  std::lock_guard held(cache.lock);
  std::vector<std::string> left;
  for (const auto& [folder, entry] : cache.entries) left.push_back(folder);
  EXPECT_EQ(left, (std::vector<std::string>{"/a", "/c"}));
  cache.entries.clear();
}

TEST(LsofListing, PortsComeFromTheLastColonAndNeedAValidProcessFirst) {
  std::string text =
      "n*:9000\n"            // before any process
      "p12\ncnode\nn*:3000\nn[::1]:3000\r\n"
      "pabc\nn*:4000\n"      // no valid process
      "p+13\ncpy\nn127.0.0.1:70000\nn8080\nnlocalhost:x\n\n"
      "f5\np14\nn*:5173 (LISTEN)\n";
  EXPECT_EQ(parse_lsof_listeners(text), (std::vector<ListenSocket>{
                                            {"node", 12, 3000}, {"node", 12, 3000}, {"py", 13, 8080}, {"", 14, 5173}}));
}

TEST(UpkeepReplies, PortsAndCleanupReportsKeepTheirMembersInOrder) {
  EXPECT_EQ(json::write(listening_port_json({3000, 12, "node", "run-1", "http://localhost:3000"})),
            R"({"port":3000,"pid":12,"process":"node","runId":"run-1","url":"http://localhost:3000"})");
  EXPECT_EQ(json::write(listening_port_json({65535, 4294967295u, "", std::nullopt, ""})),
            R"({"port":65535,"pid":4294967295,"process":"","runId":null,"url":""})");
  EXPECT_EQ(json::write(cleanup_report_json({})), R"({"removed":[],"kept":0})");
  EXPECT_EQ(json::write(cleanup_report_json({{{7, "/w/a", "merged"}, {9, "/w/b", "older than 5 days"}}, 2})),
            R"({"removed":[{"threadId":7,"path":"/w/a","reason":"merged"},)"
            R"({"threadId":9,"path":"/w/b","reason":"older than 5 days"}],"kept":2})");
}

TEST(CleanupRules, TheAgentsRuleWinsAndSettingsFallBackWhenInvalid) {
  for (const auto& [text, days] : std::vector<std::pair<std::string, std::optional<uint32_t>>>{
           {" +7 ", 7}, {"30", 30}, {"3650", 3650}, {"0", std::nullopt}, {"3651", std::nullopt}, {"-7", std::nullopt},
           {"7d", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt}}) {
    EXPECT_EQ(cleanup_days_setting(text), days) << text;
  }
  agent::AgentCoding coding;
  EXPECT_EQ(cleanup_rule_for(coding, std::string("Tracked"), std::nullopt).keep_when, "uncommitted");
  EXPECT_EQ(cleanup_rule_for(coding, std::string(" any "), std::string("5")).keep_when, "any");
  EXPECT_EQ(cleanup_rule_for(coding, std::nullopt, std::string("5")).after_days, 5u);
  coding.cleanup = agent::Cleanup{"tracked", std::nullopt};
  auto own = cleanup_rule_for(coding, std::string("any"), std::string("5"));
  EXPECT_EQ(own.keep_when, "tracked");
  EXPECT_EQ(own.after_days, std::nullopt);
}

TEST(EditorList, BundlesInTheHomeApplicationsFolderCountAndNothingElseDoes) {
  testing::TempDir home;
  stdfs::create_directories(home.path() / "Applications" / "Zed Preview.app");
  auto found = list_editors("/nonexistent-tools", home.path().string());
  ASSERT_EQ(found.size(), 10u);
  for (const auto& e : found) EXPECT_EQ(e.available, e.id == "zed" || e.id == "finder") << e.id;
  auto bare = list_editors("/nonexistent-tools", std::nullopt);
  EXPECT_FALSE(bare[3].available);
  EXPECT_EQ(bare[3].name, "Zed");
  testing::TempDir tools;
  tools.write("code", "#!/bin/sh\n", 0755);
  tools.write("cursor", "not runnable\n", 0644);
  auto launched = list_editors(tools.path().string() + ":/nonexistent-tools", std::nullopt);
  EXPECT_TRUE(launched[0].available);
  EXPECT_FALSE(launched[1].available);
}

TEST(EditorList, TheCommandAnswersNineEditorsInOrderThenFinder) {
  testing::TestEngine engine;
  auto reply = engine.call("list_editors");
  ASSERT_TRUE(reply) << reply.error();
  auto list = json::parse(*reply);
  ASSERT_TRUE(list && list->is_array() && list->size() == 10u) << *reply;
  std::vector<std::string> ids;
  for (const auto& e : *list) {
    ids.push_back(e["id"]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "available"}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"code", "cursor", "windsurf", "zed", "subl", "idea", "webstorm", "pycharm", "fleet",
                                           "finder"}));
  EXPECT_EQ(list->back(), (Json{{"id", "finder"}, {"name", "Finder"}, {"available", true}}));
}

TEST(TerminalShell, OnlyAnAbsoluteExecutableFileIsTakenFromShell) {
  testing::TempDir dir;
  auto plain = dir.write("plain", "#!/bin/sh\n", 0644);
  auto runnable = dir.write("runnable", "#!/bin/sh\n", 0755);
  std::string fallback = terminal_shell_program(nullptr);
  EXPECT_TRUE(fallback == "/bin/zsh" || fallback == "/bin/bash" || fallback == "/bin/sh") << fallback;
  EXPECT_EQ(terminal_shell_program(runnable.c_str()), runnable.string());
  for (std::string bad : {plain.string(), dir.path().string(), std::string("runnable"), (dir.path() / "missing").string()}) {
    EXPECT_EQ(terminal_shell_program(bad.c_str()), fallback) << bad;
  }
  EXPECT_EQ(check_terminal_size(1, 1000).has_value(), true);
  for (auto [c, r] : std::vector<std::pair<int64_t, int64_t>>{{0, 24}, {-1, 24}, {80, 1001}}) {
    auto refused = check_terminal_size(c, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Terminal size must be 1 to 1000");
  }
}

// Refs of one shared repository: agents "a b" and "a_b" share the key "a_b".
TEST(CheckpointCleanup, RefsOfGoneTasksGoWhileQueuedAndOtherAgentsTasksKeepTheirs) {
  testing::TestEngine engine;
  auto repo = testing::make_repo(engine.dir() / "repo");
  const std::string on = agent::write_agent_coding([] {
    agent::AgentCoding c;
    c.enabled = true;
    return c;
  }());
  for (const char* id : {"a b", "a_b"}) {
    engine.exec_args("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json) "
                     "VALUES (?1, ?1, 'claude', ?2, 0, 'idle', 1, ?3)",
                     std::string(id), repo.string(), on);
  }
  // 2: this key's queued task; 3: its finished task without checkpoints; 5: the other
  // agent's task, still holding a checkpoint; 1: gone.
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (2, 'a_b', 'p', 'queued', 1)");
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (3, 'a_b', 'p', 'done', 1)");
  engine.exec_args("INSERT INTO tasks (id, agent_id, prompt, status, created_at, checkpoint_before) "
                   "VALUES (5, 'a b', 'p', 'done', ?1, 'abc')",
                   now_unix_ms());
  std::string head = testing::git(repo, {"rev-parse", "HEAD"});
  head.pop_back();
  for (int task : {1, 2, 3, 5}) {
    for (const char* kind : {"before", "after"}) {
      testing::git(repo, {"update-ref", "refs/pellakin/ck/a_b/" + std::to_string(task) + "/" + kind, head});
    }
  }
  testing::git(repo, {"update-ref", "refs/pellakin/ck/zz/9/before", head});

  rt::block_on(checkpoint_cleanup_pass(engine.core()));
  std::string refs = testing::git(repo, {"for-each-ref", "--format=%(refname)", "refs/pellakin/ck"});
  EXPECT_EQ(refs,
            "refs/pellakin/ck/a_b/2/after\nrefs/pellakin/ck/a_b/2/before\nrefs/pellakin/ck/a_b/5/after\n"
            "refs/pellakin/ck/a_b/5/before\nrefs/pellakin/ck/zz/9/before\n");
}

TEST(CheckpointCleanup, NothingIsTouchedWhileNoAgentHasCodingOn) {
  testing::TestEngine engine;
  auto repo = testing::make_repo(engine.dir() / "repo");
  engine.exec_args("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                   "VALUES ('a1', 'a1', 'claude', ?1, 0, 'idle', 1)",
                   repo.string());
  std::string head = testing::git(repo, {"rev-parse", "HEAD"});
  head.pop_back();
  testing::git(repo, {"update-ref", "refs/pellakin/ck/a1/1/before", head});
  rt::block_on(checkpoint_cleanup_pass(engine.core()));
  EXPECT_EQ(testing::git(repo, {"for-each-ref", "--format=%(refname)", "refs/pellakin/ck"}), "refs/pellakin/ck/a1/1/before\n");
}

}  // namespace
}  // namespace pellakin::workspace
