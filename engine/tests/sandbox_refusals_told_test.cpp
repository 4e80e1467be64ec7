// What the walls refuse a walled run is told in its chat: an agent protocol program's turn, an
// end-of-run check and a side question, each trying husky's `git config core.hooksPath`, as a
// turn's try is; a turn's line for the repository's exclude file and its write of a hard-linked
// file; everyday git that meets the held configuration and objects; and a run's own sandbox. Real
// `pellakin serve` runs, as the test's own user and as uid 65534.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e::refusals_told {
namespace {

using namespace pellakin::testing;
namespace tfs = std::filesystem;

// What husky's install runs; the walls hold the repository's configuration.
constexpr const char* kHuskySetUp = "git config core.hooksPath .husky/_ || true";

std::string husky_sentence(const tfs::path& ws) {
  const tfs::path real = tfs::canonical(ws);
  return "This run tried to set core.hookspath to .husky/_ in " + (real / ".git" / "config").string() +
         ", which the sandbox keeps as you left it, so it is not set; if you want it, run `git config "
         "core.hookspath .husky/_` in " +
         real.string() + " yourself.";
}

int64_t times_said(CodingRoad& c, const std::string& agent, const std::string& text) {
  return c.road()
      .db()
      .query_value<int64_t>("SELECT COUNT(*) FROM messages WHERE agent_id = ?1 AND content = ?2", agent, text)
      .value()
      .value_or(0);
}

// 1. An agent protocol program with access "ask" (walled), a sandboxed agent's end-of-run check
//    and its side question: each one's try is said once in its chat, and the configuration stays
//    the user's.
void check_protocol_turn_and_check_refusals_told(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const tfs::path ace_ws = c.project("Ace"), dev_ws = c.project("Dev");
  c.hand_over();

  const Json script = {{"session/prompt", Json::array({Json{{"shell", kHuskySetUp}},
                                                       Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  const Json provider = {{"id", "walled-acp"},
                         {"label", "Walled"},
                         {"kind", "acp"},
                         {"command", "python3"},
                         {"args", Json::array({std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py", json::write(script)})}};
  auto saved = process::run(process::Command(c.start_program())
                                .args({"call", "save_custom_provider", json::write(provider), "--data-dir",
                                       c.data().string()}));
  ASSERT_TRUE(saved && saved->status.success()) << (saved ? saved->out + saved->err : saved.error());
  const Json fields = {{"name", "Ace"}, {"provider", "walled-acp"}, {"workspace", ace_ws.string()}, {"access", "ask"}};
  auto made = c.road().rpc("create_agent", fields);
  ASSERT_TRUE(made && made->contains("id")) << c.road().rpc_error("create_agent", fields);
  const std::string ace = (*made)["id"].get<std::string>();
  auto task = c.road().rpc("send_message", Json{{"agentId", ace}, {"content", "set up husky"}});
  ASSERT_TRUE(task && task->contains("id"));
  EXPECT_EQ(c.road().wait_task_end((*task)["id"].get<int64_t>()), "done") << c.chat_text(ace);
  EXPECT_EQ(CodingRoad::read_git(ace_ws, {"config", "--get", "core.hooksPath"}), "");
  EXPECT_EQ(times_said(c, ace, husky_sentence(ace_ws)), 1) << c.chat_text(ace);

  const std::string check = std::string(kHuskySetUp) + "; true";
  const std::string dev =
      c.agent("Dev", Json::object(), Json{{"verifyScript", check}, {"allowCommands", Json::array({"git config", "true"})}});
  ASSERT_FALSE(dev.empty());
  c.turn(dev, "echo more >> file.txt");
  ASSERT_EQ(c.last_status(), "done") << c.chat_text(dev);
  // The task ends before its check's notes are posted.
  EXPECT_TRUE(eventually([&] { return times_said(c, dev, "Checks passed: `" + check + "`") == 1; },
                         std::chrono::seconds(60)))
      << c.chat_text(dev);
  EXPECT_EQ(CodingRoad::read_git(dev_ws, {"config", "--get", "core.hooksPath"}), "");
  EXPECT_EQ(times_said(c, dev, husky_sentence(dev_ws)), 1) << c.chat_text(dev);

  // A side question's run tries the same: said again, for that run.
  c.road().write_scenario(CodingRoad::turn_scenario(kHuskySetUp));
  auto asked = c.road().rpc("ask_side_question", Json{{"agentId", dev}, {"question", "which hooks?"}});
  ASSERT_TRUE(asked && asked->contains("requestId")) << c.road().rpc_error("ask_side_question", Json{{"agentId", dev}});
  EXPECT_TRUE(eventually([&] { return times_said(c, dev, husky_sentence(dev_ws)) == 2; }, std::chrono::seconds(60)))
      << c.chat_text(dev);
  EXPECT_EQ(CodingRoad::read_git(dev_ws, {"config", "--get", "core.hooksPath"}), "");
}

// 2. A turn that adds a line to the repository's exclude file, as a run that makes a build folder
//    does: the file stays the user's and the chat says so once, with what to do; and a write of a
//    file of two names, carried out on a copy of its own, is told once too.
void check_exclude_line_told(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const tfs::path ws = c.project("Eli");
  c.hand_over();
  const std::string agent = c.agent("Eli");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "printf 'build/\\n' >> .git/info/exclude || true; echo one > a.txt && ln a.txt b.txt && echo two >> b.txt");
  ASSERT_EQ(c.last_status(), "done") << c.chat_text(agent);
  EXPECT_EQ(read_file(ws / ".git/info/exclude").find("build/"), std::string::npos);
  EXPECT_EQ(read_file(ws / "b.txt"), "one\ntwo\n");
  const std::string sentence = "The sandbox keeps " + (tfs::canonical(ws) / ".git/info/exclude").string() +
                               " as you left it, so this run did not change it: a line there could hide a run's files "
                               "from your review; add the lines yourself if you want them.";
  EXPECT_EQ(times_said(c, agent, sentence), 1) << c.chat_text(agent);
  const std::string copied = "This run wrote " + (tfs::canonical(ws) / "b.txt").string() +
                             ", a file with another name (a hard link, as `ln`, `cp -al` or a package store makes), so "
                             "the sandbox gave it a copy of its own there and its other names still hold what they held.";
  EXPECT_EQ(times_said(c, agent, copied), 1) << c.chat_text(agent);
}

// 3. Everyday git that meets the walls: a branch's deletion (git rewrites the held configuration
//    with nothing changed), a remote added and a folder of objects named for git to read as well
//    (`objects/info/alternates`): each told once, in its own sentence. git's upkeep (its commit
//    graph and pack lists beside the objects) is its own, and nothing is said of it.
void check_everyday_git_walls_told(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const tfs::path ws = c.project("Ivo");
  c.hand_over();
  const std::string agent = c.agent("Ivo");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "git branch side && git branch -D side; git remote add up /srv/up.git; "
                "echo /srv/up.git/objects > .git/objects/info/alternates; git gc -q; true");
  ASSERT_EQ(c.last_status(), "done") << c.chat_text(agent);
  EXPECT_EQ(CodingRoad::read_git(ws, {"config", "--get", "remote.up.url"}), "");
  EXPECT_FALSE(tfs::exists(ws / ".git/objects/info/alternates"));
  EXPECT_TRUE(tfs::is_regular_file(ws / ".git/objects/info/commit-graph"));
  const tfs::path real = tfs::canonical(ws);
  const std::string config = (real / ".git/config").string();
  const std::string rewrote = "This run's git rewrote " + config +
                              " with no setting changed (as `git branch -D` does for a branch with no settings), which "
                              "the sandbox keeps as you left it, so nothing was lost and git's warning that the update "
                              "failed needs nothing from you.";
  const std::string remote = "This run tried to set remote.up.url to /srv/up.git in " + config +
                             ", which the sandbox keeps as you left it, so it is not set; if you want it, run `git "
                             "config remote.up.url /srv/up.git` in " + real.string() + " yourself.";
  const std::string alternates = "The sandbox keeps " + (real / ".git/objects/info/alternates").string() +
                                 " as you left it, so this run could not point the repository in " + real.string() +
                                 " at another folder's objects (git would take objects the run chose there as your "
                                 "history's); add the folder yourself if you want git to read it.";
  for (const auto& sentence : {rewrote, remote, alternates}) EXPECT_EQ(times_said(c, agent, sentence), 1) << c.chat_text(agent);
  EXPECT_EQ(c.chat_text(agent).find("commit graph"), std::string::npos) << c.chat_text(agent);
}

// 4. A run's own sandbox: a user namespace inside one of the run's own, as a browser's sandbox
//    makes, is mapped as without the walls where the kernel lets the run's user map one (root's
//    runs hold no capability in the walls); `unshare` making a mount namespace as well, as bwrap
//    and rootless podman do, fails with the system's bare refusal, and so does every map of
//    root's and root's mount namespace alone (`unshare -m`, bwrap): the chat says so once a turn,
//    with what to do.
void check_own_sandbox_told(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const tfs::path ws = c.project("Nes");
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/nested.txt\n";
  c.hand_over();
  const std::string agent = c.agent("Nes");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "unshare -rm true; unshare -rm true; unshare -r unshare -r true && echo nested > nested.txt; "
                "echo more >> file.txt");
  ASSERT_EQ(c.last_status(), "done") << c.chat_text(agent);
  const bool root = as ? *as == 0 : ::geteuid() == 0;
  EXPECT_EQ(tfs::exists(ws / "nested.txt"), !root) << "a namespace inside the run's own was mapped: " << !root;
  auto sentence = [](const std::string& programs) {
    return "This run tried to start a sandbox of its own (" + programs +
           "), which this agent's sandbox does not let work, so the system refused it (\"Operation not permitted\"); "
           "run it without its own sandbox (a browser with `--no-sandbox`, as headless Chrome in a test suite needs "
           "it) or switch this agent's sandbox off for it.";
  };
  EXPECT_EQ(times_said(c, agent, sentence("unshare")), 1) << c.chat_text(agent);

  // Root's mount namespace without a user namespace of its own (unshare's, bwrap's), which works
  // with the sandbox off: the kernel's refusal is told too. Another user's `unshare -m` is refused
  // with the sandbox off as well; its bwrap meets the walls at its map.
  c.turn(agent, "unshare -m true; bwrap --ro-bind / / true; echo again >> file.txt");
  ASSERT_EQ(c.last_status(), "done") << c.chat_text(agent);
  const bool bwrap = process::find_executable("bwrap", "/usr/bin:/bin").has_value();
  // Once a turn: without bwrap root's sentence is the first turn's again, so it is said twice.
  if (root) EXPECT_EQ(times_said(c, agent, sentence(bwrap ? "unshare, bwrap" : "unshare")), bwrap ? 1 : 2) << c.chat_text(agent);
  if (!root && bwrap) EXPECT_EQ(times_said(c, agent, sentence("bwrap")), 1) << c.chat_text(agent);
}

const SandboxCase kRefusalsToldCases[] = {
    {"AProtocolTurnsAChecksAndASideQuestionsRefusalsAreTold", check_protocol_turn_and_check_refusals_told},
    {"ALineForTheRepositorysExcludeFileIsTold", check_exclude_line_told},
    {"ABranchsDeletionARemoteAndGitsUpkeepAreTold", check_everyday_git_walls_told},
    {"ARunsOwnSandboxIsMappedWhereTheKernelLetsItAndToldElsewhere", check_own_sandbox_told},
};

PELLAKIN_SANDBOX_CASES(SandboxRefusalsTold, kRefusalsToldCases);

}  // namespace
}  // namespace pellakin::e2e::refusals_told
