// A full disk under `pellakin serve`: every write command answers the disk's error and stores
// nothing, and once there is room again the next row takes the next id. The data folder is a
// small tmpfs of its own (mounting needs root; elsewhere the test is skipped).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/serve_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// Writes until the file system has no room left.
void fill_up(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(1 << 16, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

// A small tmpfs over a folder (the data folder, mounted before the engine starts on it),
// unmounted as this goes.
struct SmallData {
  std::string error;
  std::filesystem::path at;
  SmallData() = default;
  SmallData(const SmallData&) = delete;
  SmallData& operator=(const SmallData&) = delete;
  ~SmallData() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
  std::function<void(const std::filesystem::path&)> mount() {
    return [this](const std::filesystem::path& data) {
      if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700") == 0) at = data;
      else error = std::strerror(errno);
    };
  }
};

// A folder of a temporary one with a small tmpfs over it, unmounted before the folder goes.
struct SmallDisk {
  TempDir dir;
  std::filesystem::path folder = dir / "disk";
  SmallData disk;
  SmallDisk() {
    std::filesystem::create_directories(folder);
    disk.mount()(folder);
  }
};

// Stops the engine and unmounts its data folder before the engine's temporary folder goes,
// whatever happens.
struct Unmount {
  ClaudeServe& road;
  SmallData& small;
  ~Unmount() {
    if (small.at.empty()) return;
    road.stop(SIGTERM);
    ::umount2(small.at.c_str(), MNT_DETACH);
    small.at.clear();
  }
};

// Every write from here needs new room: the log starts again from nothing, then the disk fills.
void fill_data_folder(ClaudeServe& road) {
  {
    auto db = road.db();
    ASSERT_TRUE(db.exec("PRAGMA busy_timeout = 5000"));
    auto truncated = db.query_value<int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(truncated && *truncated && **truncated == 0) << "the log stayed busy";
  }
  fill_up(road.data() / "filler");
}

TEST(FullDisk, WriteCommandsAnswerTheDiskIsFullAndTheNextRowTakesTheNextId) {
  SmallData small;
  ClaudeServe road(R"({"steps": []})", {}, std::nullopt, small.mount());
  Unmount unmount{road, small};
  if (small.at.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Fay");
  ASSERT_FALSE(agent.empty());
  auto id_of = [](const std::optional<Json>& v) { return v && v->contains("id") ? (*v)["id"].get<int64_t>() : -1; };
  const int64_t section = id_of(road.rpc("create_section", Json{{"name", "Kept"}}));
  const int64_t memory = id_of(road.rpc("add_memory", Json{{"agentId", agent}, {"text", "kept"}}));
  const int64_t thread = id_of(road.rpc("create_thread", Json{{"agentId", agent}}));
  ASSERT_TRUE(section > 0 && memory > 0 && thread > 0);

  fill_data_folder(road);
  if (HasFatalFailure()) return;

  const std::vector<std::pair<std::string, Json>> writes = {
      {"create_section", {{"name", "Lost"}}},
      {"rename_section", {{"id", section}, {"name", "Lost"}}},
      {"set_section_collapsed", {{"id", section}, {"collapsed", true}}},
      {"add_memory", {{"agentId", agent}, {"text", "lost"}}},
      {"update_memory", {{"id", memory}, {"text", "lost"}}},
      {"create_thread", {{"agentId", agent}, {"title", "Lost"}}},
      {"rename_thread", {{"id", thread}, {"title", "Lost"}}},
      {"archive_thread", {{"id", thread}, {"archived", true}}},
  };
  for (const auto& [command, args] : writes) {
    SCOPED_TRACE(command);
    EXPECT_EQ(road.rpc_error(command, args), "database or disk is full");
  }

  std::filesystem::remove(road.data() / "filler");
  EXPECT_EQ(id_of(road.rpc("create_section", Json{{"name", "Next"}})), section + 1);
  auto db = road.db();
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM sections"), 2);
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM memories WHERE text = 'lost'"), 0);
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM threads WHERE title = 'Lost' OR archived = 1"), 0);
  EXPECT_EQ(ClaudeServe::sql_value(db, "SELECT COUNT(*) FROM sections WHERE name = 'Lost' OR collapsed = 1"), 0);
}

// A turn whose end finds the disk full: the task does not stay running with its agent's queue held
// until the next start. The engine says so, writes the end and the answer that came meanwhile once
// there is room, the chat says what may be missing, and the agent's next task runs.
TEST(FullDisk, ATurnEndingOnAFullDiskIsSavedOnceThereIsRoomAndTheQueueGoesOn) {
  SmallData small;
  TempDir side;
  const auto go = side / "go";
  const Json next = {{{"text", "next answer"}}, {{"done", Json::object()}}};
  const Json scenario = {
      {"runs",
       {{{"steps",
          {{{"text", "part one. "}}, {{"wait_file", go.string()}}, {{"text", "part two"}}, {{"done", Json::object()}}}},
         {"turns", {next}}},
        {{"steps", next}}}}};
  ClaudeServe road(json::write(scenario), {}, std::nullopt, small.mount());
  Unmount unmount{road, small};
  if (small.at.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Fay");
  ASSERT_FALSE(agent.empty());
  const int64_t task = road.send(agent, "first");
  ASSERT_GT(task, 0);
  // The turn is under way, its first words in the chat.
  ASSERT_TRUE(eventually(
      [&] { return road.sql_value("SELECT COUNT(*) FROM messages WHERE content LIKE 'part one.%'") == 1; },
      std::chrono::seconds(60)));

  fill_data_folder(road);
  if (HasFatalFailure()) return;
  std::ofstream(go).flush();
  ASSERT_TRUE(road.wait_for_err("could not be saved (database or disk is full)")) << road.why();
  EXPECT_EQ(road.task_status(task), "running");

  std::filesystem::remove(road.data() / "filler");
  EXPECT_EQ(road.wait_task_end(task), "done");
  EXPECT_TRUE(road.wait_for_err("its end is saved")) << road.why();
  const int64_t second = road.send(agent, "second");
  ASSERT_GT(second, 0);
  EXPECT_EQ(road.wait_task_end(second), "done");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND content = 'next answer'"), 1);
  // The answer that came while the disk was full is in the chat.
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND content = 'part two'"), 1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'system' AND content LIKE "
                           "'This turn ended while its end could not be saved (database or disk is full);%'"),
            1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM agents WHERE status = 'running'"), 0);
}

// A coding agent on the repository `ws`; its id, or empty.
std::string coding_agent(ClaudeServe& road, const std::string& name, const std::filesystem::path& ws) {
  auto made = road.rpc("create_agent", Json{{"name", name}, {"provider", "claude"}, {"workspace", ws.string()},
                                            {"access", "edit"}});
  const std::string id = made ? made->value("id", "") : "";
  if (id.empty() || !road.rpc("set_agent_coding", Json{{"agentId", id}, {"coding", {{"enabled", true}}}})) return {};
  return id;
}

// The app's Commit while the data folder is full (the workspace has room): the engine says what
// happened in the repository, never a failure for a commit that was made nor a commit for one
// that was not; the database stays whole, and once there is room the next Commit goes.
TEST(FullDisk, ACommitOnAFullDataFolderIsToldAsItWentAndTheNextOneGoes) {
  SmallData small;
  ClaudeServe road(R"({"steps": []})", {}, std::nullopt, small.mount());
  Unmount unmount{road, small};
  if (small.at.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error;
  ASSERT_TRUE(road.ready()) << road.why();
  const auto ws = make_owner_repo(road.folder("ws-Gus"));
  const std::string agent = coding_agent(road, "Gus", ws);
  ASSERT_FALSE(agent.empty());
  std::ofstream(ws / "a.txt") << "a\n";

  fill_data_folder(road);
  if (HasFatalFailure()) return;
  Json full = road.rpc_reply("git_commit", Json{{"agentId", agent}, {"message", "a"}});
  EXPECT_EQ(full.value("ok", false), true) << json::write(full);
  EXPECT_EQ(git(ws, {"log", "-1", "--format=%s"}), "a\n");

  std::filesystem::remove(road.data() / "filler");
  std::ofstream(ws / "b.txt") << "b\n";
  Json next = road.rpc_reply("git_commit", Json{{"agentId", agent}, {"message", "b"}});
  EXPECT_EQ(next.value("ok", false), true) << json::write(next);
  EXPECT_EQ(git(ws, {"log", "-1", "--format=%s"}), "b\n");
  auto db = road.db();
  EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check").value().value_or(""), "ok");
}

// The app's Commit while the repository's own disk is full: git's refusal is the answer, the
// repository keeps its last commit whole, and once there is room the same Commit goes.
TEST(FullDisk, ACommitOnAFullRepositoryDiskSaysSoAndGoesOnceThereIsRoom) {
  SmallDisk repo;
  if (repo.disk.at.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << repo.disk.error;
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const auto ws = make_owner_repo(repo.folder / "ws");
  const std::string agent = coding_agent(road, "Hal", ws);
  ASSERT_FALSE(agent.empty());
  const std::string head = git(ws, {"rev-parse", "HEAD"});
  std::ofstream(ws / "a.txt") << std::string(1 << 20, 'a');
  fill_up(repo.folder / "filler");

  Json full = road.rpc_reply("git_commit", Json{{"agentId", agent}, {"message", "a"}});
  EXPECT_EQ(full.value("ok", true), false) << json::write(full);
  EXPECT_NE(full.value("error", "").find("No space left on device"), std::string::npos) << json::write(full);
  EXPECT_EQ(git(ws, {"rev-parse", "HEAD"}), head);
  git(ws, {"fsck", "--no-progress"});

  std::filesystem::remove(repo.folder / "filler");
  Json next = road.rpc_reply("git_commit", Json{{"agentId", agent}, {"message", "a"}});
  EXPECT_EQ(next.value("ok", false), true) << json::write(next);
  EXPECT_EQ(git(ws, {"log", "-1", "--format=%s"}), "a\n");
  EXPECT_EQ(git(ws, {"status", "--porcelain"}), "");
}

// A first start on a full disk cannot write the file store's key. It says so, and leaves no empty
// key file behind, which refused every later start with a word on PELLAKIN_MASTER_KEY.
TEST(FullDisk, AFirstStartOnAFullDiskLeavesNoKeyFileThatRefusesTheNextStart) {
  SmallDisk small;
  if (small.disk.at.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.disk.error;
  const auto& disk = small.folder;
  fill_up(disk / "filler");
  const auto data = disk / "data";
  const std::map<std::string, std::optional<std::string>> env = {{"PELLAKIN_KEYCHAIN", "file"},
                                                                 {"PELLAKIN_MASTER_KEY", std::nullopt},
                                                                 {"CORVESSA_URL", std::nullopt},
                                                                 {"CORVESSA_RUNNER_TOKEN", std::nullopt}};
  auto refused = run_engine({"serve", "--port", "0", "--data-dir", data.string()}, env);
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Could not write " + (data / "keychain.key").string() + ": No space left on device"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(data / "keychain.key"));

  std::filesystem::remove(disk / "filler");
  ServeProcess serve({"--port", "0", "--data-dir", data.string()}, env);
  EXPECT_TRUE(serve.wait_for_banner()) << serve.err();
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

// A database whose shared-memory file is not there yet (a copied or restored data folder) on a full
// disk: SQLite's first read fails as "disk I/O error", which reads as a failing disk. The start
// and a serve action say the disk is full, as every write then says it, and once there is room
// the folder opens as it was.
TEST(FullDisk, OpeningTheDatabaseOnAFullDiskSaysTheDiskIsFull) {
  SmallDisk small;
  if (small.disk.at.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.disk.error;
  const auto& disk = small.folder;
  const auto data = disk / "data";
  const std::map<std::string, std::optional<std::string>> env = {
      {"PELLAKIN_KEYCHAIN", std::nullopt}, {"CORVESSA_URL", std::nullopt}, {"CORVESSA_RUNNER_TOKEN", std::nullopt}};
  std::filesystem::create_directories(data);
  ASSERT_EQ(run_engine({"serve", "pair", "--data-dir", data.string()}, env).code, 0);
  {
    auto db = sqlite::Database::open(data / "pellakin.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(data / (std::string("pellakin.sqlite3") + suffix));
  fill_up(disk / "filler");

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"serve", "--port", "0"}, std::vector<std::string>{"serve", "devices"}}) {
    SCOPED_TRACE(words.back());
    auto args = words;
    args.insert(args.end(), {"--data-dir", data.string()});
    auto refused = run_engine(args, env);
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("error: database or disk is full"), std::string::npos) << refused.err;
  }
  std::filesystem::remove(disk / "filler");
  auto listed = run_engine({"serve", "devices", "--data-dir", data.string()}, env);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "No paired devices.\n");
}

}  // namespace
}  // namespace pellakin::e2e
