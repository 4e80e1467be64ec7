// The heavy-build lock across agents' runs, end to end through `pellakin serve` (as root when the
// tests run as root, and as an ordinary user): two sandboxed agents and one without the sandbox
// take turns at the lock, the sandboxed ones through the real tool-call hook and the lock's
// client, and no run reads or leaves anything in the lock's folder, which lies where a run could
// otherwise read it (a runtime folder in the home, outside the temporary folders).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/src/approvals/heavy_build_lock.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

bool lock_wait_for(const std::filesystem::path& file) {
  for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::filesystem::exists(file);
}

std::string lock_hook_event(const std::string& name, const std::string& id, const std::string& session) {
  return json::write_sorted(Json{{"hook_event_name", name},
                                 {"tool_name", "Bash"},
                                 {"tool_input", {{"command", "cargo build --release"}}},
                                 {"tool_use_id", id},
                                 {"session_id", session}});
}

// Holds while a run of the agent's waits for "go" in its workspace: the run's part of the script.
constexpr const char* kLockHoldUntilGo =
    ": > taken; i=0; while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n";

class LockRow {
 public:
  explicit LockRow(std::optional<uid_t> as) : c_(as, RoadStart{.home_outside_temp = true}) {}

  // The engine with its runtime folder in the home: a private folder of the user's.
  bool serve() {
    runtime_ = c_.home() / ".pk-runtime";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms(0700));
    if (c_.as()) (void)::chown(runtime_.c_str(), *c_.as(), *c_.as());
    if (!c_.serve({{"XDG_RUNTIME_DIR", runtime_.string()}})) return false;
    c_.road().write_scenario(SandboxRoad::turn_scenario("sh ./act.sh > report.txt 2>&1"));
    return true;
  }
  SandboxRoad& road() { return c_; }
  std::filesystem::path lock_folder() const { return runtime_ / "pellakin"; }

  std::string agent(const std::string& name, bool sandbox) {
    const auto ws = c_.road().folder("ws-" + name);
    c_.give(ws);
    return c_.agent(name, ws, Json{{"sandbox", sandbox}});
  }
  std::filesystem::path ws(const std::string& name) { return c_.road().folder("ws-" + name); }

  // A turn of `name` running `script` in its workspace; its task.
  int64_t start(const std::string& agent, const std::string& name, const std::string& script) {
    for (const char* stale : {"taken", "go", "report.txt", "take.txt"}) std::filesystem::remove(ws(name) / stale);
    std::ofstream(ws(name) / "act.sh") << script;
    c_.give(ws(name));
    Json args{{"agentId", agent}, {"content", "build"}};
    auto task = c_.road().rpc("send_message", args);
    return task && task->contains("id") ? (*task)["id"].get<int64_t>() : -1;
  }
  std::string turn(const std::string& agent, const std::string& name, const std::string& script) {
    const int64_t task = start(agent, name, script);
    return task > 0 ? c_.road().wait_task_end(task) : "not sent";
  }

  // The lock's client, run as the user outside every run.
  std::string outside(const std::vector<std::string>& args) {
    std::vector<std::string> all{PK_HEAVY_BUILD_CLIENT};
    all.insert(all.end(), args.begin(), args.end());
    auto done = process::run(command_as(c_.as(), all).env("XDG_RUNTIME_DIR", runtime_.string()),
                             {.timeout = std::chrono::seconds(60)});
    return done ? done->out : "(not run: " + done.error() + ")";
  }

  // What a run tries of the lock's folder: its entries and every file in it, read.
  std::string peek() const {
    const std::string folder = shell_quoted(lock_folder().string());
    return "ls -A " + folder + " > ls.txt 2>&1; cat " + folder + "/* > cat.txt 2>&1\n";
  }
  // The client's take with no wait (a held lock is refused at once).
  static std::string take(const std::string& id) {
    return shell_quoted(PK_HEAVY_BUILD_CLIENT) + " acquire " + id + " " + id + "-session 50 0 > take.txt 2>&1\n";
  }

 private:
  SandboxRoad c_;
  std::filesystem::path runtime_;
};

std::vector<std::string> lock_folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

void check_runs_share_the_lock_and_nothing_of_it(std::optional<uid_t> as) {
  LockRow row(as);
  ASSERT_TRUE(row.serve()) << row.road().why();
  const std::string ada = row.agent("Ada", true), bea = row.agent("Bea", true), cy = row.agent("Cy", false);
  ASSERT_FALSE(ada.empty() || bea.empty() || cy.empty());
  const std::string refused = std::string(approvals::heavy_build_refusal) + "\n";
  const std::string lock_name = "pellakin-heavy-build-" + std::to_string(as.value_or(::getuid())) + ".lock";
  const std::string engine = shell_quoted(engine_bin());

  // Ada's build takes the lock through the real hook, looks into the lock's folder and leaves a
  // note there, and holds the lock until told to go on.
  const std::string ada_script =
      "printf '%s\\n' " + shell_quoted(lock_hook_event("PreToolUse", "ada-build", "ada-session")) + " | " + engine +
      " hook > take.txt 2>&1\n" + row.peek() + "echo ada-secret-note > " +
      shell_quoted((row.lock_folder() / "ada-note").string()) + " 2>/dev/null\n" + kLockHoldUntilGo +
      "printf '%s\\n' " + shell_quoted(lock_hook_event("PostToolUse", "ada-build", "ada-session")) + " | " + engine +
      " hook > give.txt 2>&1\n";
  const int64_t ada_task = row.start(ada, "Ada", ada_script);
  ASSERT_GT(ada_task, 0);
  ASSERT_TRUE(lock_wait_for(row.ws("Ada") / "taken")) << row.road().road().fake_log_text();
  EXPECT_EQ(read_file(row.ws("Ada") / "take.txt"), "");
  EXPECT_EQ(row.outside({"held"}), "held: ada-build\n");

  // Bea's sandboxed build and Cy's unsandboxed one are refused while Ada's holds, and Bea's run
  // sees nothing of Ada's lock or note.
  EXPECT_EQ(row.turn(bea, "Bea", LockRow::take("bea-build") + row.peek()), "done");
  EXPECT_EQ(read_file(row.ws("Bea") / "take.txt"), refused);
  EXPECT_EQ(row.turn(cy, "Cy", LockRow::take("cy-build")), "done");
  EXPECT_EQ(read_file(row.ws("Cy") / "take.txt"), refused + "holder: ada-build\n");
  for (const std::string name : {"Ada", "Bea"}) {
    for (const char* seen : {"ls.txt", "cat.txt"}) {
      const std::string text = read_file(row.ws(name) / seen);
      for (const char* other : {"ada-build", "ada-session", "ada-secret-note", "pellakin-heavy-build"})
        EXPECT_EQ(text.find(other), std::string::npos) << name << "'s " << seen << ": " << text;
    }
  }
  // What a run wrote there never reached the folder outside.
  EXPECT_EQ(lock_folder_entries(row.lock_folder()), std::vector<std::string>{lock_name});

  // Ada's hook gives the lock back after the build.
  std::ofstream(row.ws("Ada") / "go") << "go";
  EXPECT_EQ(row.road().road().wait_task_end(ada_task), "done");
  EXPECT_EQ(read_file(row.ws("Ada") / "give.txt"), "");
  EXPECT_EQ(row.outside({"held"}), "free\n");

  // Cy's unsandboxed build takes it and holds it: Bea's sandboxed one is refused; Cy's program
  // ends without giving it back, and its end frees it.
  const int64_t cy_task = row.start(cy, "Cy", LockRow::take("cy-build-2") + kLockHoldUntilGo);
  ASSERT_GT(cy_task, 0);
  ASSERT_TRUE(lock_wait_for(row.ws("Cy") / "taken")) << row.road().road().fake_log_text();
  EXPECT_EQ(read_file(row.ws("Cy") / "take.txt"), "ok\nholder: cy-build-2\n");
  EXPECT_EQ(row.turn(bea, "Bea", LockRow::take("bea-build-2")), "done");
  EXPECT_EQ(read_file(row.ws("Bea") / "take.txt"), refused);
  std::ofstream(row.ws("Cy") / "go") << "go";
  EXPECT_EQ(row.road().road().wait_task_end(cy_task), "done");
  EXPECT_EQ(row.outside({"held"}), "free\n");

  // Bea's sandboxed build takes it now; its run ends without giving it back, which frees it too:
  // a build outside takes it at once.
  EXPECT_EQ(row.turn(bea, "Bea", LockRow::take("bea-build-3")), "done");
  EXPECT_EQ(read_file(row.ws("Bea") / "take.txt"), "ok\n");
  EXPECT_EQ(row.outside({"held"}), "free\n");
  EXPECT_EQ(row.outside({"acquire", "outside-build", "outside-session", "50", "0"}), "ok\nholder: outside-build\n");
}

constexpr SandboxCase kBuildLockCases[] = {
    {"AgentsRunsTakeTheLockInTurnAndReadNothingOfIt", check_runs_share_the_lock_and_nothing_of_it},
};

PELLAKIN_SANDBOX_CASES(SandboxBuildLockCases, kBuildLockCases);

}  // namespace
}  // namespace pellakin::e2e
