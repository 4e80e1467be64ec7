// The chat's change views end to end: `pellakin serve` through /rpc on real git repositories,
// with the scripted gh for pull requests: diffs of the folder, checkpoint restore of a run, the
// thread's interaction mode, and the branch's pull request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// An engine whose PATH starts with the scripted gh (signed in when `signed_in`), and a coding
// agent "Mia" working in a repository with one commit on main.
struct ChangesServe {
  TempDir bin;
  std::unique_ptr<ClaudeServe> road;
  std::string agent;
  stdfs::path repo;
  explicit ChangesServe(const Json& gh_knobs = Json::object(), bool signed_in = true) {
    stdfs::create_symlink(stdfs::path(PELLAKIN_FAKES_DIR) / "fake_gh", bin / "gh");
    const char* path = std::getenv("PATH");
    Json scenario = {{"steps", Json::array()}, {"gh", gh_knobs}};
    road = std::make_unique<ClaudeServe>(
        json::write(scenario), std::map<std::string, std::optional<std::string>>{
                                   {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
    if (signed_in) put_file(road->fake_folder() / "scenario.json.auth", R"({"user":"octocat"})");
    agent = road->add_agent("Mia");
    repo = make_owner_repo(road->folder("ws-Mia"));
    road->rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}}}});
  }
  std::optional<Json> rpc(const std::string& cmd, Json args) {
    args["agentId"] = agent;
    return road->rpc(cmd, args);
  }
  std::string rpc_error(const std::string& cmd, Json args) {
    args["agentId"] = agent;
    return road->rpc_error(cmd, args);
  }
  std::size_t gh_calls(const std::string& first) const {
    std::size_t n = 0;
    for (const auto& rec : road->fake_log()) {
      if (rec.contains("args") && rec["args"].is_array() && !rec["args"].empty() && rec["args"][0] == first) ++n;
    }
    return n;
  }
};

TEST(CodingChanges, TheFolderDiffListsFilesAndShowsOne) {
  ChangesServe s;
  ASSERT_TRUE(s.road->ready()) << s.road->why();
  put_file(s.repo / "file.txt", "one\ntwo\n");
  put_file(s.repo / "notes.txt", "a\nb\nc\n");
  Json working = {{"kind", "working"}};

  auto meta = s.rpc("git_diff_meta", Json{{"source", working}});
  ASSERT_TRUE(meta) << s.rpc_error("git_diff_meta", Json{{"source", working}});
  EXPECT_EQ(json::write(*meta),
            R"({"files":[{"path":"file.txt","oldPath":null,"status":"M","add":1,"del":0,"binary":false},)"
            R"({"path":"notes.txt","oldPath":null,"status":"A","add":3,"del":0,"binary":false}],)"
            R"("totalAdd":4,"totalDel":0,"truncated":false})");
  auto added = s.rpc("git_diff_file", Json{{"source", working}, {"path", "notes.txt"}});
  ASSERT_TRUE(added) << s.rpc_error("git_diff_file", Json{{"source", working}, {"path", "notes.txt"}});
  std::string patch = (*added)["patch"];
  EXPECT_NE(patch.find("--- /dev/null\n+++ b/notes.txt\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("\n+a\n+b\n+c\n"), std::string::npos) << patch;
  EXPECT_EQ((*added)["path"], "notes.txt");

  EXPECT_EQ(s.rpc_error("git_diff_file", Json{{"source", working}, {"path", "../x"}}),
            "path must be relative and stay inside the workspace");
  EXPECT_EQ(s.rpc_error("git_diff_meta", Json{{"source", {{"kind", "commit"}, {"sha", "abc"}}}}), "Invalid commit");
  EXPECT_EQ(s.rpc_error("git_diff_meta", Json{{"source", {{"kind", "commit"}}}}),
            "invalid args `source` for command `git_diff_meta`: missing field `sha`");
  EXPECT_EQ(s.rpc_error("git_diff_meta", Json{{"source", {{"kind", "run"}, {"taskId", 1}}}, {"repoPath", "/tmp"}}),
            "That folder is not one this agent worked in");

  std::string lines;
  for (int i = 0; i < 6000; ++i) lines += "\"dependency-" + std::to_string(i) + "\": \"1.0.0\",\n";  // > 100 KiB
  put_file(s.repo / "package-lock.json", lines);
  auto lock = s.rpc("git_diff_file", Json{{"source", working}, {"path", "package-lock.json"}});
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["large"], true);
  EXPECT_EQ((*lock)["patch"], "");

  git(s.repo, {"checkout", "-q", "-b", "side"});
  git(s.repo, {"branch", "-m", "main", "trunk"});
  EXPECT_EQ(s.rpc_error("git_diff_meta", Json{{"source", {{"kind", "branch"}}}}), "No base branch found; pick one");
  auto from_trunk = s.rpc("git_diff_meta", Json{{"source", {{"kind", "branch"}, {"baseRef", "trunk"}}}});
  ASSERT_TRUE(from_trunk);
  EXPECT_EQ((*from_trunk)["files"].size(), 3u);
}

// Taken back the moment its answer shows, while the run still records its checkpoints and ends:
// the restore waits for that end and takes the run back.
TEST(CodingChanges, ARunIsRestoredTheMomentItsAnswerShows) {
  ChangesServe s;
  ASSERT_TRUE(s.road->ready()) << s.road->why();
  put_file(s.repo / "f.txt", "before\n");
  git(s.repo, {"add", "f.txt"});
  git(s.repo, {"commit", "-q", "-m", "before"});
  Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", "echo run > f.txt"}}}, {"run", true}},
                            Json{{"text", "Changed f.txt"}}, Json{{"sleep_ms", 1500}},
                            Json{{"done", {{"result", "Changed f.txt"}}}}});
  s.road->write_scenario(json::write(Json{{"steps", steps}}));
  int64_t task = s.road->send(s.agent, "change it");
  ASSERT_GT(task, 0);
  {
    auto db = s.road->db();
    bool shown = false;
    for (int i = 0; i < 3000 && !shown; ++i) {
      auto answer = db.query_value<int64_t>(
          "SELECT count(*) FROM messages WHERE agent_id = ?1 AND role = 'assistant' AND content = 'Changed f.txt'",
          s.agent);
      shown = answer && answer->value_or(0) > 0;
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(shown) << s.road->fake_log_text();
    ASSERT_EQ(ClaudeServe::task_status(db, task), "running");
  }
  auto restored = s.road->rpc("checkpoint_restore", Json{{"taskId", task}});
  ASSERT_TRUE(restored) << s.road->rpc_error("checkpoint_restore", Json{{"taskId", task}});
  EXPECT_EQ(json::write(*restored), R"({"restored":["f.txt"],"conflicts":[]})");
  EXPECT_EQ(read_file(s.repo / "f.txt"), "before\n");
  EXPECT_EQ(s.road->task_status(task), "done");
}

TEST(CodingChanges, ARunIsRestoredAndTheInteractionModeStored) {
  ChangesServe s;
  ASSERT_TRUE(s.road->ready()) << s.road->why();
  int64_t task = s.road->send(s.agent, "hello");
  ASSERT_GT(task, 0);
  ASSERT_EQ(s.road->wait_task_end(task), "done");
  std::string before = first_line(git(s.repo, {"write-tree"}));
  put_file(s.repo / "f.txt", "run\n");
  put_file(s.repo / "made/new.txt", "new\n");
  git(s.repo, {"add", "-A"});
  std::string after = first_line(git(s.repo, {"write-tree"}));
  git(s.repo, {"reset", "-q"});
  git(s.repo, {"add", "f.txt"});
  git(s.repo, {"commit", "-q", "-m", "tracked"});
  put_file(s.repo / "f.txt", "run\n");
  {
    auto db = s.road->db();
    ASSERT_TRUE(db.execute("UPDATE tasks SET checkpoint_before = ?2, checkpoint_after = ?3 WHERE id = ?1", task, before, after));
  }
  auto run_meta = s.rpc("git_diff_meta", Json{{"source", {{"kind", "run"}, {"taskId", task}}}});
  ASSERT_TRUE(run_meta) << s.rpc_error("git_diff_meta", Json{{"source", {{"kind", "run"}, {"taskId", task}}}});
  EXPECT_EQ((*run_meta)["files"].size(), 2u);

  put_file(s.repo / "f.txt", "owner edit\n");
  auto blocked = s.road->rpc("checkpoint_restore", Json{{"taskId", task}});
  ASSERT_TRUE(blocked) << s.road->rpc_error("checkpoint_restore", Json{{"taskId", task}});
  EXPECT_EQ(json::write(*blocked), R"({"restored":[],"conflicts":["f.txt"]})");
  EXPECT_EQ(read_file(s.repo / "f.txt"), "owner edit\n");
  auto forced = s.road->rpc("checkpoint_restore", Json{{"taskId", task}, {"force", true}});
  ASSERT_TRUE(forced);
  EXPECT_EQ(json::write(*forced), R"({"restored":["f.txt","made/new.txt"],"conflicts":[]})");
  EXPECT_FALSE(stdfs::exists(s.repo / "f.txt"));  // it did not exist before the run
  EXPECT_FALSE(stdfs::exists(s.repo / "made"));
  EXPECT_EQ(read_file(s.repo / "file.txt"), "one\n");

  auto thread = s.road->rpc("create_thread", Json{{"agentId", s.agent}, {"title", "t"}});
  ASSERT_TRUE(thread);
  int64_t id = (*thread)["id"];
  EventStream events(s.road->port(), s.road->token());
  ASSERT_TRUE(events.wait_open());
  EXPECT_EQ(s.road->rpc_error("set_thread_interaction", Json{{"threadId", id}, {"mode", "Plan"}}), "Invalid interaction mode");
  auto set = s.road->rpc("set_thread_interaction", Json{{"threadId", id}, {"mode", "plan"}});
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["workspace"]["interaction"], "plan");
  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    return e.name == "thread://workspace" && e.data.value("threadId", int64_t(0)) == id;
  }));
  EXPECT_EQ(s.road->db().query_value<std::string>("SELECT interaction FROM threads WHERE id = ?1", id).value(), "plan");
}

TEST(CodingChanges, TheBranchsPullRequestIsShownAndOpened) {
  TempDir remotes;
  Json rollup = Json::array();
  for (std::string state : {"SUCCESS", "SUCCESS", "FAILURE", "SUCCESS", "PENDING"}) rollup.push_back({{"state", state}});
  Json knobs = {{"pr", {{"url", "https://github.com/acme/widget/pull/7"}, {"number", 7}, {"state", "OPEN"},
                        {"title", "Faster start"}, {"statusCheckRollup", rollup}}},
                {"create_notices", {"Creating pull request for feature into main in acme/widget", ""}},
                {"create_url", "https://github.com/acme/widget/pull/8"}};
  ChangesServe s(knobs);
  ASSERT_TRUE(s.road->ready()) << s.road->why();
  // "GitHub" here is a folder outside the workspace, which a sandboxed agent's git cannot reach.
  s.road->rpc("set_agent_coding", Json{{"agentId", s.agent}, {"coding", {{"enabled", true}, {"sandbox", false}}}});
  stdfs::path bare = remotes / "widget.git";
  git(remotes.path(), {"init", "-q", "--bare", bare.string()});
  git(s.repo, {"remote", "add", "origin", bare.string()});
  git(s.repo, {"push", "-q", "-u", "origin", "main"});

  // No pull request yet: null, and it stays null for the minute even once one exists.
  Json none = knobs;
  none.erase("pr");
  s.road->write_scenario(json::write(Json{{"steps", Json::array()}, {"gh", none}}));
  EXPECT_EQ(s.rpc("git_pr_view", Json::object()), Json(nullptr));
  s.road->write_scenario(json::write(Json{{"steps", Json::array()}, {"gh", knobs}}));
  EXPECT_EQ(s.rpc("git_pr_view", Json::object()), Json(nullptr));
  EXPECT_EQ(s.gh_calls("pr"), 1u);

  git(s.repo, {"checkout", "-q", "-b", "review"});
  auto view = s.rpc("git_pr_view", Json::object());
  ASSERT_TRUE(view) << s.rpc_error("git_pr_view", Json::object());
  EXPECT_EQ(json::write(*view), R"({"url":"https://github.com/acme/widget/pull/7","number":7,"state":"OPEN",)"
                                R"("title":"Faster start","checks":"3/5 passing"})");
  EXPECT_EQ(s.rpc("git_pr_view", Json::object()), view);
  EXPECT_EQ(s.gh_calls("pr"), 2u);

  // Failures are answered every time, never kept.
  Json failing = knobs;
  failing["view_error"] = "HTTP 502: Bad Gateway";
  s.road->write_scenario(json::write(Json{{"steps", Json::array()}, {"gh", failing}}));
  git(s.repo, {"checkout", "-q", "-b", "broken"});
  EXPECT_EQ(s.rpc_error("git_pr_view", Json::object()), "HTTP 502: Bad Gateway");
  EXPECT_EQ(s.rpc_error("git_pr_view", Json::object()), "HTTP 502: Bad Gateway");
  EXPECT_EQ(s.gh_calls("pr"), 4u);
  s.road->write_scenario(json::write(Json{{"steps", Json::array()}, {"gh", knobs}}));

  git(s.repo, {"checkout", "-q", "-b", "feature"});
  put_file(s.repo / "speed.txt", "fast\n");
  git(s.repo, {"add", "speed.txt"});
  // A nested repository a run made, whose filter would leave a marker wherever gh's git ran it.
  const stdfs::path marker = remotes / "filter-ran";
  stdfs::path nested = make_repo(s.repo / "vendor");
  git(nested, {"config", "filter.mark.clean", "touch '" + marker.string() + "'; cat"});
  put_file(nested / ".gitattributes", "* filter=mark\n");
  git(nested, {"add", "-A"});
  git(nested, {"commit", "-q", "-m", "attrs"});
  git(s.repo, {"add", "vendor"});
  git(s.repo, {"commit", "-q", "-m", "speed"});
  stdfs::remove(marker);
  put_file(nested / "file.txt", "one\n");  // the same text, a new time: git would filter it again
  EXPECT_EQ(s.rpc_error("git_pr_create", Json{{"title", "  "}}), "Title must not be blank");
  // A description longer than one program argument may be reaches gh whole.
  const std::string body = "Faster.\n" + std::string(140000, 'b');
  auto made = s.rpc("git_pr_create", Json{{"title", " Speed "}, {"base", "main"}, {"body", body}});
  ASSERT_TRUE(made) << s.rpc_error("git_pr_create", Json{{"title", "Speed"}});
  EXPECT_EQ(json::write(*made), R"({"url":"https://github.com/acme/widget/pull/8"})");
  EXPECT_EQ(git(bare, {"rev-parse", "feature"}), git(s.repo, {"rev-parse", "HEAD"}));
  bool logged = false, body_given = false;
  for (const auto& rec : s.road->fake_log()) {
    if (rec.contains("args") && rec["args"].size() > 1 && rec["args"][1] == "create")
      logged = rec["args"] == Json({"pr", "create", "--title", "Speed", "--body-file", "-", "--base", "main"});
    if (rec.contains("body")) body_given = rec["body"] == body;
  }
  EXPECT_TRUE(logged) << s.road->fake_log_text().substr(0, 2000);
  EXPECT_TRUE(body_given);
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST(CodingChanges, PullRequestsNeedASignedInGh) {
  ChangesServe s(Json::object(), false);
  ASSERT_TRUE(s.road->ready()) << s.road->why();
  EXPECT_EQ(s.rpc_error("git_pr_view", Json::object()), "gh is not installed or not logged in");
  EXPECT_EQ(s.rpc_error("git_pr_create", Json{{"title", "x"}}), "gh is not installed or not logged in");
  EXPECT_EQ(s.gh_calls("pr"), 0u);
}

}  // namespace
}  // namespace pellakin::e2e
