// A test process killed while its served engine runs a sandboxed turn (as ctest kills one at
// its time limit): the engine, its run's program and what the run left in a session of its own
// all end with it, for the engine served as this user and as uid 65534. The test process is a
// second copy of this binary, running the disabled case below.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process/proc_info.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace pfs = std::filesystem;

constexpr const char* kHeldCase = "ParentDeath.DISABLED_HoldsAnEngineWithASandboxedTurnGoing";

// A process as it was seen: its start tells it from a later one given the same pid.
struct Seen {
  uint32_t pid = 0;
  uint64_t started = 0;
  std::string command;
};

// `top`'s descendants, as of now.
std::vector<Seen> descendants(uint32_t top) {
  std::vector<Seen> out;
  std::vector<uint32_t> todo = {top};
  while (!todo.empty()) {
    const uint32_t pid = todo.back();
    todo.pop_back();
    for (uint32_t child : process::child_pids(pid).value_or(std::vector<uint32_t>{})) {
      auto started = process::start_ticks(child);
      if (!started) continue;
      // The sandbox program's command line runs to pages: its start tells enough.
      out.push_back({child, *started, process::command_line(child).value_or("?").substr(0, 120)});
      todo.push_back(child);
    }
  }
  return out;
}

// Whether the process seen still runs (not ended, not a zombie, not a newer one of its pid).
bool still_runs(const Seen& seen) {
  auto stat = process::stat_text(seen.pid);
  if (!stat || process::start_ticks_from_stat(*stat) != seen.started) return false;
  auto state = process::state_from_stat(*stat);
  return state && *state != 'Z' && *state != 'X';
}

// The case the second copy runs: an engine served as PK_HELD_AS (empty: this user) whose
// sandboxed agent's turn waits, having left a program in a session of its own; once both run,
// the engine's pid goes to PK_HELD_REPORT and the case waits to be killed.
TEST(ParentDeath, DISABLED_HoldsAnEngineWithASandboxedTurnGoing) {
  const char* report = std::getenv("PK_HELD_REPORT");
  const char* as_text = std::getenv("PK_HELD_AS");
  if (!report || !as_text) GTEST_SKIP() << "run by ParentDeath's rows";
  std::optional<uid_t> as;
  if (*as_text) as = static_cast<uid_t>(std::atoi(as_text));
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const pfs::path ws = c.project("Kit");
  std::ofstream(ws / ".git/info/exclude", std::ios::app) << "up\n";
  c.hand_over();
  const std::string agent = c.agent("Kit");
  ASSERT_FALSE(agent.empty());
  ASSERT_GT(c.start_turn(agent, "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo up > up; exec sleep 600"), 0);
  ASSERT_TRUE(eventually([&] { return read_file(ws / "up") == "up\n"; }, std::chrono::seconds(120)))
      << c.road().fake_log_text();
  std::ofstream(std::string(report) + ".tmp") << c.road().pid();
  pfs::rename(std::string(report) + ".tmp", report);
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

void check_ends_with_its_parent(std::optional<uid_t> as) {
  TempDir dir;
  // The engine served as another user reaches its folders below this one.
  pfs::permissions(dir.path(), pfs::perms(0755));
  const pfs::path report = dir / "engine.pid", output = dir / "held.out";
  std::ofstream(output).flush();
  process::Command held(pfs::read_symlink("/proc/self/exe").string());
  held.args({"--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + kHeldCase})
      .env("TMPDIR", dir.path().string())
      .env("PK_HELD_REPORT", report.string())
      .env("PK_HELD_AS", as ? std::to_string(*as) : "")
      .std_in(process::Stdio::null)
      .output_to_file(output.string())
      .die_with_parent();
  auto child = held.spawn();
  ASSERT_TRUE(child) << child.error();
  const bool ready = eventually([&] { return pfs::exists(report) || child->try_wait().value_or(std::nullopt); },
                                std::chrono::seconds(180));
  ASSERT_TRUE(ready && pfs::exists(report)) << read_file(output);
  const auto engine = static_cast<uint32_t>(std::atoi(read_file(report).c_str()));

  const std::vector<Seen> before = descendants(static_cast<uint32_t>(child->pid()));
  std::string listed;
  for (const auto& seen : before) listed += "\n  " + seen.command;
  auto seen_engine = std::find_if(before.begin(), before.end(), [&](const Seen& s) { return s.pid == engine; });
  ASSERT_NE(seen_engine, before.end()) << "the engine is not the test's: " << listed;
  const auto sleeps = std::count_if(before.begin(), before.end(), [](const Seen& s) { return s.command == "sleep 600"; });
  ASSERT_EQ(sleeps, 2) << "the run's two programs are not running:" << listed;

  // Its pid alone, as a crash or the OOM killer ends it: a kill of its group would itself end
  // whatever of the test was left in that group, dying with the test or not.
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  std::vector<Seen> left;
  eventually([&] {
    left.clear();
    for (const auto& seen : before)
      if (still_runs(seen)) left.push_back(seen);
    return left.empty();
  }, std::chrono::seconds(30));
  std::string named;
  for (const auto& seen : left) {
    named += "\n  " + std::to_string(seen.pid) + " " + seen.command;
    ::kill(static_cast<pid_t>(seen.pid), SIGKILL);
  }
  EXPECT_TRUE(left.empty()) << "still running after the test process was killed:" << named;
}

TEST(ParentDeath, AServedEngineAndItsRunEndWithTheTestProcessAsEachUser) {
  for (auto as : sandbox_users()) {
    SCOPED_TRACE(as ? "as uid " + std::to_string(*as) : std::string("as this user"));
    if (as && !can_serve_as_another_user()) continue;
    check_ends_with_its_parent(as);
  }
}

}  // namespace
}  // namespace pellakin::e2e
