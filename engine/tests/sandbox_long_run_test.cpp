// The engine's own walled steps of an agent (a Commit's hooks) while one long run of that agent
// goes: every start beside it writes an upper folder of its own in the agent's layer of the home,
// laid over the layer's only once the long run ends, and past a bound a start is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/exec/layer_uppers.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_road.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

// Ended starts' own uppers in `layer` (their keepers gone), each with `file` when given.
void pend(const stdfs::path& layer, std::size_t from, std::size_t count, const char* file, std::optional<uid_t> as) {
  for (std::size_t i = from; i < from + count; ++i) {
    const stdfs::path own = layer / fmt::format("work/own-{:016x}-0-{:016x}", i + 1, i);
    stdfs::create_directories(own / "upper");
    if (file) std::ofstream(own / "upper" / file) << i;
    if (!as) continue;
    for (const auto& p : {own, own / "upper"}) EXPECT_EQ(::lchown(p.c_str(), *as, *as), 0);
    if (file) {
      EXPECT_EQ(::lchown((own / "upper" / file).c_str(), *as, *as), 0);
    }
  }
}

// The agent "Solo" on its project, sandboxed, with one long run going: it waits on the
// workspace's fifo "go-on" until end_long_run. `prepare` lays out the project before it is handed
// over; `coding` and `also` are the agent's coding settings and what the long run does besides.
struct BesideALongRun {
  CodingRoad c;
  stdfs::path ws;
  std::string solo;
  int64_t long_run = -1;
  stdfs::path layer;  // the agent's layer of the home

  explicit BesideALongRun(std::optional<uid_t> as) : c(as, true, true, {}, RoadStart{.home_outside_temp = true}) {}

  void start(const std::function<void(const stdfs::path&)>& prepare = {}, Json coding = Json::object(),
             const std::string& also = "") {
    ASSERT_TRUE(c.ready()) << c.why();
    ws = c.project("Solo");
    std::ofstream(ws / ".git/info/exclude", std::ios::app) << "go-on\nup\n";
    for (const char* fifo : {"up", "go-on"}) ASSERT_EQ(::mkfifo((ws / fifo).c_str(), 0600), 0);
    if (prepare) prepare(ws);
    c.hand_over();
    solo = c.agent("Solo", Json{{"workspace", ws.string()}}, std::move(coding));
    ASSERT_FALSE(solo.empty());
    long_run = c.start_turn(solo, "echo up > up; cat go-on >/dev/null" + also);
    ASSERT_GT(long_run, 0);
    ASSERT_EQ(read_file(ws / "up"), "up\n");
    layer = stdfs::path(sandbox::cache_layers_folder(c.road().data().string(), solo)) / "home";
  }
  void end_long_run() {
    std::ofstream(ws / "go-on") << "\n";
    EXPECT_EQ(c.road().wait_task_end(long_run), "done");
  }
};

// A Commit's hooks beside a long run: a hook that writes nothing in the home leaves nothing to
// lay, so the user's Commits go on at any count; where the agent's own runs beside it left more
// than the bound, the Commit says why in the chat's words and commits nothing; once the long run
// ends, the next Commit goes and every run's writes are in the agent's layer.
void check_commits_beside_a_long_run(std::optional<uid_t> as) {
  BesideALongRun b(as);
  b.start(
      [](const stdfs::path& ws) {
        put_file(ws / ".git/hooks/pre-commit", "#!/bin/sh\necho ran >> hook-report\n");
        stdfs::permissions(ws / ".git/hooks/pre-commit", stdfs::perms(0755));
        std::ofstream(ws / ".git/info/exclude", std::ios::app) << "hook-report\n";
      },
      Json::object(), "; echo long > \"$HOME/long-run\"");
  if (::testing::Test::HasFatalFailure()) return;
  auto& [c, ws, solo, long_run, layer] = b;

  int n = 0;
  auto commit = [&] {
    const std::string file = fmt::format("f{}.txt", ++n);
    put_file(ws / file, "x");
    c.give(ws / file);
    return c.rpc("git_commit", Json{{"agentId", solo}, {"message", file}});
  };
  Json first = commit();
  EXPECT_EQ(first.value("ok", false), true) << json::write(first);
  // The press's walled steps wrote an upper each, with nothing in it.
  auto uppers = sandbox::layer_upper_folders(layer.string());
  ASSERT_GE(uppers.size(), 2u);
  uppers.pop_back();
  for (const auto& upper : uppers) EXPECT_TRUE(stdfs::is_empty(upper)) << "a step wrote in the home: " << upper;

  // As many more such hooks as the bound: the Commits go on.
  const std::size_t most = sandbox_exec::kMostPendingUppers;
  pend(layer, 0, most, nullptr, as);
  Json second = commit();
  EXPECT_EQ(second.value("ok", false), true) << json::write(second);

  // The agent's own runs beside it that wrote in the home, past the bound.
  pend(layer, most, most + 1, "newest", as);
  Json refused = commit();
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  const std::string why = refused.value("error", "");
  EXPECT_NE(why.find("This agent's run that is going must end first"), std::string::npos) << why;
  EXPECT_EQ(c.read_git(ws, {"log", "-1", "--format=%s"}), "f2.txt");

  b.end_long_run();
  Json after = commit();
  EXPECT_EQ(after.value("ok", false), true) << json::write(after);
  EXPECT_EQ(c.read_git(ws, {"log", "-1", "--format=%s"}), "f4.txt");
  EXPECT_EQ(read_file(ws / "hook-report"), "ran\nran\nran\n");
  c.turn(solo, "cat \"$HOME/newest\" \"$HOME/long-run\" > seen.txt");
  EXPECT_EQ(read_file(ws / "seen.txt"), std::to_string(2 * most) + "long\n");
}

// A turn's end-of-run check and a new worktree's setup script that the bound refuses beside a
// long run say so in the words a Commit's refusal does (the long run must end first), never as a
// check or script that failed, and neither runs without the walls instead; once the long run
// ended the agent's next turn is walled as before (the refusal was no verdict on the sandbox).
void check_setup_and_check_beside_a_long_run(std::optional<uid_t> as) {
  BesideALongRun b(as);
  const std::string set_up = "echo ran > set-up; echo ran > \"$HOME/set-up-ran\"";
  b.start({}, Json{{"setupScript", set_up}, {"setupAsync", false}, {"verifyScript", "true"}});
  if (::testing::Test::HasFatalFailure()) return;
  auto& [c, ws, solo, long_run, layer] = b;

  // A thread's turn that started beside it ends once the agent's runs that ended meanwhile are
  // past the bound: its check is refused.
  const int64_t side = c.thread(solo, "Side");
  ASSERT_GT(side, 0);
  const stdfs::path tree = c.worktree(side);
  EXPECT_EQ(read_file(tree / "set-up"), "ran\n");
  for (const char* fifo : {"up", "go-on"}) ASSERT_EQ(::mkfifo((tree / fifo).c_str(), 0600), 0);
  c.give(tree);
  const int64_t in_thread = c.start_turn(solo, "echo up > up; cat go-on >/dev/null; echo more >> file.txt", side);
  ASSERT_GT(in_thread, 0);
  ASSERT_EQ(read_file(tree / "up"), "up\n");
  pend(layer, 0, sandbox_exec::kMostPendingUppers + 1, "newest", as);
  std::ofstream(tree / "go-on") << "\n";
  c.road().wait_task_end(in_thread);
  const std::string must_end = "This agent's run that is going must end first";
  EXPECT_TRUE(eventually([&] { return c.chat_text(solo).find("The check `true` could not start: " + must_end) !=
                                      std::string::npos; },
                         std::chrono::seconds(60)))
      << c.chat_text(solo);
  EXPECT_EQ(c.chat_text(solo).find("pk-sandbox-exec"), std::string::npos) << c.chat_text(solo);

  // A new worktree's setup script: refused with the same words, and run nowhere.
  stdfs::remove(c.home() / "set-up-ran");
  auto made = c.road().rpc("create_thread", Json{{"agentId", solo}, {"title", "Another"}});
  ASSERT_TRUE(made);
  const std::string why = c.road().rpc_error("worktree_create", Json{{"threadId", (*made)["id"]}});
  EXPECT_NE(why.find(must_end), std::string::npos) << why;
  EXPECT_FALSE(stdfs::exists(c.home() / "set-up-ran")) << "the setup script ran without the walls";
  EXPECT_EQ(c.chat_text(solo).find("Setup script failed"), std::string::npos) << c.chat_text(solo);

  b.end_long_run();
  c.turn(solo, "echo after > after.txt");
  EXPECT_EQ(c.last_status(), "done") << c.chat_text(solo);
  EXPECT_EQ(read_file(ws / "after.txt"), "after\n");
}

// A thread's turn beside a long run, its walls tried before (so nothing is probed again), whose
// start the bound refuses: the chat says so in the engine's words, not the sandbox program's,
// nothing of the turn ran, and once the long run ended the thread's next turn runs walled.
void check_a_turn_beside_a_long_run(std::optional<uid_t> as) {
  BesideALongRun b(as);
  b.start();
  if (::testing::Test::HasFatalFailure()) return;
  auto& [c, ws, solo, long_run, layer] = b;

  const int64_t side = c.thread(solo, "Side");
  ASSERT_GT(side, 0);
  const stdfs::path tree = c.worktree(side);
  c.give(tree);
  c.turn(solo, "echo one > one.txt", side);
  ASSERT_EQ(c.last_status(), "done") << c.chat_text(solo);
  ASSERT_EQ(read_file(tree / "one.txt"), "one\n");

  pend(layer, 0, sandbox_exec::kMostPendingUppers + 1, "newest", as);
  c.turn(solo, "echo two > two.txt", side);
  EXPECT_EQ(c.last_status(), "failed") << c.chat_text(solo);
  EXPECT_NE(c.chat_text(solo).find("This agent's run that is going must end first"), std::string::npos)
      << c.chat_text(solo);
  EXPECT_EQ(c.chat_text(solo).find("pk-sandbox-exec"), std::string::npos) << c.chat_text(solo);
  EXPECT_FALSE(stdfs::exists(tree / "two.txt"));

  b.end_long_run();
  c.turn(solo, "echo three > three.txt", side);
  EXPECT_EQ(c.last_status(), "done") << c.chat_text(solo);
  EXPECT_EQ(read_file(tree / "three.txt"), "three\n");
}

const SandboxCase kLongRunCases[] = {
    {"CommitsBesideALongRunGoOnOrSayWhy", check_commits_beside_a_long_run},
    {"ASetupScriptAndACheckBesideALongRunAreRefusedInTheChatsWordsAndRunNowhere",
     check_setup_and_check_beside_a_long_run},
    {"ATurnRefusedAtItsStartBesideALongRunSaysSoInTheEnginesWords", check_a_turn_beside_a_long_run},
};

PELLAKIN_SANDBOX_CASES(SandboxLongRunCases, kLongRunCases);

}  // namespace
}  // namespace pellakin::e2e
