#include "engine/src/coding_git/script_runs.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/coding_git/shell_script.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::coding_git {
namespace {

// The error text of a result, empty when it succeeded.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error();
}

TEST(PendingText, AnUnfinishedCharacterWaitsForItsNextBytesUnlessTheFlushIsFinal) {
  struct Case {
    std::string bytes;
    bool final;
    std::optional<std::string> taken;
    std::string left;
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac";
  std::vector<Case> cases = {
      {"", false, std::nullopt, ""},
      {"ab", false, "ab", ""},
      {"a\xc3", false, "a", "\xc3"},
      {"\xc3", false, std::nullopt, "\xc3"},
      {"a\xe2\x82", false, "a", "\xe2\x82"},
      {"a\xc3", true, "a\xef\xbf\xbd", ""},
      {"\xff" "a\xc3", false, "\xef\xbf\xbd" "a\xef\xbf\xbd", ""},  // invalid elsewhere: all goes
      {"a\xe0\x80", false, "a\xef\xbf\xbd\xef\xbf\xbd", ""},        // can never become a character
      {e_acute + euro, false, e_acute + euro, ""},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    EXPECT_EQ(take_pending_text(bytes, c.final), c.taken) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(bytes, c.left) << ::testing::PrintToString(c.bytes);
  }
}

uint64_t fingerprint_of(std::initializer_list<std::string_view> reads) {
  OutputFingerprint f;
  for (auto r : reads) f.update(r);
  return f.value();
}

TEST(OutputFingerprint, RunsOfDigitsCountAsOneMarkAlsoAcrossReads) {
  EXPECT_EQ(fingerprint_of({"run 1 took 35 ms"}), fingerprint_of({"run 2 took 41 ms"}));
  EXPECT_EQ(fingerprint_of({"abc123"}), fingerprint_of({"abc#"}));
  EXPECT_EQ(fingerprint_of({"took 12", "3 ms"}), fingerprint_of({"took 1 ms"}));
  EXPECT_NE(fingerprint_of({"took 1 ms"}), fingerprint_of({"took 1 s"}));
  EXPECT_NE(fingerprint_of({"1 2"}), fingerprint_of({"12"}));
}

TEST(ScriptExit, CodesAndSignalsAreNamed) {
  using process::ExitStatus;
  EXPECT_EQ(exit_status_parts(ExitStatus{3, 0}), std::pair(std::optional<int32_t>(3), std::optional<std::string>()));
  EXPECT_EQ(exit_status_parts(ExitStatus{-1, SIGTERM}).second, "SIGTERM");
  EXPECT_EQ(exit_status_parts(ExitStatus{-1, SIGTERM}).first, std::nullopt);
  EXPECT_EQ(exit_status_parts(Result<ExitStatus>(fail("wait failed"))),
            std::pair(std::optional<int32_t>(), std::optional<std::string>()));
  std::vector<std::pair<int, std::string>> names = {{1, "SIGHUP"},  {2, "SIGINT"},  {3, "SIG3"},   {6, "SIGABRT"},
                                                    {9, "SIGKILL"}, {11, "SIG11"},  {15, "SIGTERM"}};
  for (const auto& [n, name] : names) EXPECT_EQ(signal_name(n), name);
}

std::shared_ptr<ScriptRunState> run_state(std::string id, std::optional<int64_t> ended) {
  auto s = std::make_shared<ScriptRunState>();
  s->info.with([&](ScriptRun& r) {
    r.run_id = std::move(id);
    r.ended_at = ended;
  });
  return s;
}

TEST(ScriptRunList, RetentionDropsTheEarliestEndedFinishedRunsOnly) {
  std::vector<std::shared_ptr<ScriptRunState>> runs;
  runs.push_back(run_state("unfinished-early", std::nullopt));
  for (int i = 0; i < 159; ++i) runs.push_back(run_state("r" + std::to_string(1000 + i), 5000 + i));
  runs.push_back(run_state("b", 10));  // ties at the earliest end: the smaller id goes first
  runs.push_back(run_state("a", 10));
  trim_finished_runs(runs);
  ASSERT_EQ(runs.size(), 161u);
  std::set<std::string> ids;
  for (const auto& r : runs) ids.insert(r->info.snapshot().run_id);
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_TRUE(ids.contains("b"));
  EXPECT_TRUE(ids.contains("unfinished-early"));
  trim_finished_runs(runs);
  EXPECT_EQ(runs.size(), 161u);
}

// Script runs of a real engine state, with the events they send.
class ShellScripts : public ::testing::Test {
 protected:
  void SetUp() override { folder = (engine.dir() / "work").string(), std::filesystem::create_directories(folder); }
  std::vector<Json> events_of(const std::string& name, const std::string& run_id) {
    std::vector<Json> out;
    for (auto& e : engine.events(name)) {
      if (e["runId"] == run_id) out.push_back(e);
    }
    return out;
  }
  ScriptRun run_to_end(ShellScript script) {
    auto started = run_shell_script(engine.core(), std::move(script));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return {};
    auto ended = started->done.recv_blocking();
    EXPECT_TRUE(ended);
    return ended.value_or(ScriptRun{});
  }
  testing::TestEngine engine;
  std::string folder;
};

TEST_F(ShellScripts, BothStreamsStreamApartAndACharacterSplitAcrossReadsArrivesWhole) {
  auto run = run_to_end({"agent-a", 7, "setup", "printf '\\303'; sleep 0.3; printf '\\251'; echo err >&2", folder,
                         std::nullopt, false});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.thread_id, 7);
  std::string out, err;
  for (const auto& e : events_of("script://output", run.run_id)) {
    (e["stream"] == "stdout" ? out : err) += e["chunk"].get<std::string>();
  }
  EXPECT_EQ(out, "\xc3\xa9");
  EXPECT_EQ(err, "err\n");
  auto exits = events_of("script://exit", run.run_id);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["code"], 0);
}

TEST_F(ShellScripts, MergedOutputKeepsTheCommandAsGivenAndAnUnfinishedTailEndsAsReplacement) {
  auto run = run_to_end({"agent-a", std::nullopt, std::nullopt, "echo to-err >&2; printf 'x\\303'", folder,
                         std::nullopt, true});
  EXPECT_EQ(run.command, "echo to-err >&2; printf 'x\\303'");
  std::string out;
  for (const auto& e : events_of("script://output", run.run_id)) {
    EXPECT_EQ(e["stream"], "stdout");
    out += e["chunk"].get<std::string>();
  }
  EXPECT_EQ(out, "to-err\nx\xef\xbf\xbd");
}

TEST_F(ShellScripts, AnAgentHasAtMostEightRunningScriptsAndAMissingFolderIsRefused) {
  std::vector<StartedScript> started;
  for (int i = 0; i < 8; ++i) {
    auto s = run_shell_script(engine.core(), {"agent-a", std::nullopt, "long", "sleep 60", folder, std::nullopt, false});
    ASSERT_TRUE(s) << s.error();
    started.push_back(std::move(*s));
  }
  auto ninth = run_shell_script(engine.core(), {"agent-a", std::nullopt, "long", "sleep 60", folder, std::nullopt, false});
  EXPECT_EQ(error_of(ninth), "Too many scripts are running");
  auto other = run_shell_script(engine.core(), {"agent-b", std::nullopt, "long", "true", folder, std::nullopt, false});
  EXPECT_TRUE(other);
  auto missing = run_shell_script(engine.core(), {"agent-b", std::nullopt, "x", "true", folder + "/gone", std::nullopt, false});
  EXPECT_EQ(error_of(missing), "Workspace not found");

  kill_scripts_under(folder);
  for (auto& s : started) EXPECT_EQ(s.done.recv_blocking().value_or(ScriptRun{}).signal, "SIGKILL");
}

TEST(ScriptRunJson, MembersInOrderWithNullsForWhatIsNotKnown) {
  ScriptRun ended{"r1", "a1", 4, "setup", "make \"all\"", 1700000000000, 1700000000500, -1, "SIGTERM"};
  ScriptRun running{"r2", "a1", std::nullopt, std::nullopt, "ls", 5, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write(script_run_json(ended)),
            R"({"runId":"r1","agentId":"a1","threadId":4,"scriptId":"setup","command":"make \"all\"",)"
            R"("startedAt":1700000000000,"endedAt":1700000000500,"code":-1,"signal":"SIGTERM"})");
  EXPECT_EQ(json::write(script_run_json(running)),
            R"({"runId":"r2","agentId":"a1","threadId":null,"scriptId":null,"command":"ls","startedAt":5,)"
            R"("endedAt":null,"code":null,"signal":null})");
}

}  // namespace
}  // namespace pellakin::coding_git
