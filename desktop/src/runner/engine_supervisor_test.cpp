#include "desktop/src/runner/engine_supervisor.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/process/proc_info.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/answering_http_server.hpp"

namespace pellakin::desktop::runner {
namespace {

using pellakin::testing::eventually;
using pellakin::testing::read_file;

// The keychain's stand-in: one value in memory.
class MemoryCredentials : public CredentialSource {
 public:
  explicit MemoryCredentials(std::optional<std::string> value) : value_(std::move(value)) {}
  std::optional<std::string> read() override {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool cached_present() override { return read().has_value(); }
  Status save(const std::string& credential) override {
    std::lock_guard lock(mutex_);
    if (refuse_saves) return std::unexpected("no keychain here");
    value_ = credential;
    return {};
  }
  void remove() override {
    std::lock_guard lock(mutex_);
    value_.reset();
  }
  bool refuse_saves = false;

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

std::filesystem::path fake_runner_path() {
  const char* bin = std::getenv("CORVESSA_TEST_BIN_DIR");
  std::filesystem::path root = bin ? std::filesystem::path(bin) / ".." : std::filesystem::current_path();
  auto here = std::filesystem::path(__FILE__);
  auto file = (here.is_absolute() ? here : root / here).parent_path() / "../../tests/fakes/fake_runner.sh";
  return std::filesystem::absolute(file).lexically_normal();
}

std::filesystem::path real_engine_path() {
  const char* bin = std::getenv("PELLAKIN_TEST_BIN_DIR");
  return std::filesystem::path(bin ? bin : "engine") / "pellakin";
}

// The silence after which the fixture's supervisor ends a reporting engine (set before making one).
std::chrono::milliseconds fixture_silence{120'000};

struct SupervisorFixture {
  pellakin::testing::TempDir temp;
  std::shared_ptr<MemoryCredentials> credentials;
  std::mutex log_mutex;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
  std::function<void()> watch;  // called with each change (set before the engine starts)
  std::unique_ptr<EngineSupervisor> supervisor;

  explicit SupervisorFixture(std::optional<std::string> credential = "rt-secret-1", Prefs prefs = {},
                             std::optional<std::filesystem::path> program = fake_runner_path(),
                             std::string url = "http://127.0.0.1:9/", std::filesystem::path data = {})
      : credentials(std::make_shared<MemoryCredentials>(std::move(credential))) {
    SupervisorSettings settings;
    settings.service_url = url;
    settings.host_name = "desk-1";
    settings.engine_data_dir = data.empty() ? temp.path() / "engine" : data;
    settings.settings_file = temp.path() / "runner.json";
    settings.program = std::move(program);
    settings.min_engine_size = 1;
    settings.stop_deadline = std::chrono::milliseconds(500);
    settings.backoff_second = std::chrono::milliseconds(5);
    settings.silence_limit = fixture_silence;
    SupervisorHooks hooks;
    hooks.credentials = credentials;
    hooks.on_change = [this] {
      ++changes;
      if (watch) watch();
    };
    hooks.log = [this](SupervisorLogLevel, const std::string& text) {
      std::lock_guard lock(log_mutex);
      lines.push_back(text);
    };
    hooks.secrets = [] { return std::vector<std::string>{"sess-abc-123"}; };
    supervisor = std::make_unique<EngineSupervisor>(settings, prefs, hooks);
  }
  std::filesystem::path data() const { return supervisor->settings().engine_data_dir; }
  void plan(const std::string& text) {
    std::filesystem::create_directories(data());
    ASSERT_TRUE(fs::write_file_atomic(data() / "plan", text));
  }
  std::vector<std::string> log_copy() {
    std::lock_guard lock(log_mutex);
    return lines;
  }
  bool logged(const std::string& text) {
    auto all = log_copy();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  SupervisorState state() { return supervisor->engine_status_snapshot().state; }
  std::string recorded(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::exists(data() / name, ec)) return {};
    return read_file(data() / name);
  }
};

TEST(EngineSupervisor, StartsTheEngineWithItsArgumentsKeptVariablesAndConfigurationThenStops) {
  ::setenv("CORVESSA_NOT_FOR_THE_ENGINE", "x", 1);
  SupervisorFixture f("rt-secret-1", Prefs{true, false});
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] {
    auto s = f.supervisor->engine_status_snapshot();
    return s.state == SupervisorState::Running && s.engine && s.engine->paused;
  }));
  auto snapshot = f.supervisor->engine_status_snapshot();
  EXPECT_TRUE(snapshot.has_credential);
  EXPECT_TRUE(snapshot.paused);
  EXPECT_EQ(snapshot.engine->message, "start 1");
  EXPECT_EQ(f.recorded("argv.1"), "runner\n--data-dir\n" + f.data().string() +
                                      "\n--vault-service\napp.corvessa.desktop.engine\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto env = f.recorded("env.1");
  EXPECT_EQ(env.find("CORVESSA_NOT_FOR_THE_ENGINE"), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_NE(env.find("PWD=" + f.data().string()), std::string::npos);
  EXPECT_GT(f.changes.load(), 0);

  f.supervisor->shutdown_engine();
  EXPECT_EQ(f.state(), SupervisorState::Off);
  EXPECT_EQ(f.recorded("stdin.1"),
            "{\"device_name\":\"desk-1\",\"keep_awake\":false,\"kind\":\"desktop\",\"protocol\":1,"
            "\"runner_token\":\"rt-secret-1\",\"type\":\"config\",\"url\":\"http://127.0.0.1:9\"}\n"
            "{\"type\":\"pause\"}\n{\"type\":\"stop\"}\n");
  EXPECT_FALSE(f.supervisor->engine_status_snapshot().engine);
  ::unsetenv("CORVESSA_NOT_FOR_THE_ENGINE");
}

TEST(EngineSupervisor, WithoutCredentialOrProgramTheEngineDoesNotStart) {
  SupervisorFixture none(std::nullopt);
  none.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return !none.supervisor->status_copy().running; }));
  EXPECT_EQ(none.state(), SupervisorState::Off);
  EXPECT_EQ(none.recorded("starts"), "");

  // A placeholder smaller than the minimum size counts as missing.
  SupervisorFixture small;
  auto placeholder = small.temp.write("pellakin", "#!/bin/sh\nexit 0\n", 0755);
  SupervisorSettings settings = small.supervisor->settings();
  settings.program = placeholder;
  settings.min_engine_size = 1024;
  EngineSupervisor tiny(settings, {}, {small.credentials, {}, [&](SupervisorLogLevel, const std::string& t) {
                                         std::lock_guard lock(small.log_mutex);
                                         small.lines.push_back(t);
                                       }, {}});
  tiny.start_engine();
  ASSERT_TRUE(eventually([&] { return !tiny.status_copy().running; }));
  EXPECT_EQ(tiny.engine_status_snapshot().state, SupervisorState::Missing);
  EXPECT_TRUE(small.logged("engine: program missing (or the build placeholder); agents cannot run"));
  EXPECT_TRUE(small.logged("The engine is missing: reinstall Corvessa (looked for " + placeholder.string() + ")"));
}

TEST(EngineSupervisor, UnexpectedEndsRestartWithGrowingDelays) {
  SupervisorFixture f;
  f.plan("exit 1");
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.logged("engine: ended unexpectedly (code Some(1)); starting again in 8 s"); }));
  f.supervisor->shutdown_engine();
  auto all = f.log_copy();
  std::vector<std::string> ends;
  for (const auto& line : all)
    if (line.starts_with("engine: ended unexpectedly")) ends.push_back(line);
  ASSERT_GE(ends.size(), 3u);
  EXPECT_EQ(ends[0], "engine: ended unexpectedly (code Some(1)); starting again in 2 s");
  EXPECT_EQ(ends[1], "engine: ended unexpectedly (code Some(1)); starting again in 4 s");
  EXPECT_EQ(f.state(), SupervisorState::Off);
}

// An engine that ends before it reports is tried a bounded number of times, then left stopped
// with its own reason for the tray and one notice; starting agents again tries afresh. One that
// reported before it ended is started again however often.
TEST(EngineSupervisor, AnEngineThatCannotStartIsTriedABoundedNumberOfTimesAndSaysWhy) {
  // Neither a program that cannot be run nor a data folder that cannot be made gets further.
  pellakin::testing::TempDir elsewhere;
  const auto unrunnable = elsewhere.path() / "pellakin";
  ASSERT_TRUE(fs::write_file_atomic(unrunnable, "#!/bin/sh\n", 0644));
  ASSERT_TRUE(fs::write_file_atomic(elsewhere.path() / "a-file", "x"));
  const auto unmakeable = elsewhere.path() / "a-file" / "engine";
  struct Case {
    std::string plan, reason;
    std::filesystem::path program = fake_runner_path(), data = {};
    std::string tried = "engine: starting ";  // the line each try logs
  } cases[] = {
      {"fatal", "The engine could not open its data. This data was saved by a newer version."},
      {"exit 1", "The engine stopped while starting (exit code 1)."},
      {"killed", "The engine stopped while starting (signal SIGKILL)."},
      {"signal 40", "The engine stopped while starting (signal 40)."},
      {"", "The engine could not be started: " + unrunnable.string() + ": Permission denied.", unrunnable},
      {"", "The engine's data folder " + unmakeable.string() + " could not be made: Not a directory.",
       fake_runner_path(), unmakeable, "engine: did not start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    SupervisorFixture f("rt-secret-1", {}, c.program, "http://127.0.0.1:9/", c.data);
    if (!c.plan.empty()) f.plan(c.plan);
    auto tries = [&] {
      const auto lines = f.log_copy();
      return static_cast<uint32_t>(
          std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.tried); }));
    };
    f.supervisor->start_engine();
    ASSERT_TRUE(eventually([&] { return !f.supervisor->status_copy().running; }));
    EXPECT_EQ(tries(), kMostFailedStarts);
    if (!c.plan.empty()) {
      EXPECT_EQ(f.recorded("starts"), std::to_string(kMostFailedStarts) + "\n");
    }
    auto snapshot = f.supervisor->engine_status_snapshot();
    EXPECT_EQ(snapshot.state, SupervisorState::Failed);
    EXPECT_EQ(snapshot.start_error, c.reason);
    EXPECT_EQ(f.supervisor->status_copy().gave_up, c.reason);
    // The tray's Start agents: a fresh round of tries.
    ASSERT_TRUE(f.supervisor->toggle_pause());
    ASSERT_TRUE(eventually([&] { return !f.supervisor->status_copy().running; }));
    EXPECT_EQ(tries(), 2 * kMostFailedStarts);
    EXPECT_EQ(f.state(), SupervisorState::Failed);
  }

  SupervisorFixture crashing;
  crashing.plan("serve");
  crashing.supervisor->start_engine();
  for (uint32_t n = 1; n <= kMostFailedStarts + 1; ++n) {
    const std::string pid_file = "pid." + std::to_string(n);
    ASSERT_TRUE(eventually([&] {
      const auto s = crashing.supervisor->engine_status_snapshot();
      return s.state == SupervisorState::Running && s.engine && !crashing.recorded(pid_file).empty();
    })) << n;
    ::kill(std::stoi(crashing.recorded(pid_file)), SIGKILL);
  }
  ASSERT_TRUE(eventually([&] { return crashing.recorded("starts") == std::to_string(kMostFailedStarts + 2) + "\n"; }));
  EXPECT_TRUE(crashing.supervisor->status_copy().running);
  EXPECT_EQ(crashing.supervisor->engine_status_snapshot().start_error, std::nullopt);
  crashing.supervisor->shutdown_engine();
}

// Stuck after it reported (no line, its input unread): ended with its process group and started
// again, as after a crash.
TEST(EngineSupervisor, AnEngineThatFallsSilentIsEndedAndStartedAgain) {
  fixture_silence = std::chrono::milliseconds(1000);
  SupervisorFixture f;
  fixture_silence = std::chrono::milliseconds(120'000);
  f.plan("hang");
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.supervisor->engine_status_snapshot().engine.has_value(); }));
  const pid_t first = std::stoi(f.recorded("pid.1"));
  ASSERT_TRUE(eventually([&] { return !f.recorded("pid.2").empty(); }));
  EXPECT_TRUE(pellakin::testing::wait_gone(first));
  EXPECT_TRUE(f.logged("engine: sent nothing for 1 s; ending it to start it again"));
  EXPECT_TRUE(f.logged("engine: ended unexpectedly (signal SIGKILL); starting again in 2 s"));
  f.supervisor->shutdown_engine();
}

// A signal has no exit code: the log names the signal.
TEST(EngineSupervisor, AnEndBySignalIsLoggedWithTheSignalsName) {
  SupervisorFixture f;
  f.plan("killed");
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.logged("engine: ended unexpectedly (signal SIGKILL); starting again in 2 s"); }));
  f.supervisor->shutdown_engine();
}

TEST(EngineSupervisor, ExitCodesDecideTheState) {
  struct Case {
    std::string plan;
    SupervisorState state;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"exit 0", SupervisorState::Off, ""},
      {"exit 2", SupervisorState::Failed,
       "engine: refused its configuration (exit code 2). This is a bug; it is not started again."},
      {"exit 3", SupervisorState::FolderBusy,
       "engine: another engine holds the data folder (exit code 3); trying again later"},
  };
  for (const auto& c : cases) {
    SupervisorFixture f;
    f.plan(c.plan);
    f.supervisor->start_engine();
    ASSERT_TRUE(eventually([&] { return f.state() == c.state && f.recorded("starts") == "1\n"; })) << c.plan;
    if (!c.log.empty()) {
      EXPECT_TRUE(f.logged(c.log)) << c.plan;
    }
    f.supervisor->shutdown_engine();
  }
  // The folder's holder is named for the user, with its process, as the system tells it.
  SupervisorFixture busy;
  busy.plan("exit 3");
  UniqueFd held(::open((busy.data() / "serve.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0);
  busy.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return busy.supervisor->engine_status_snapshot().start_error.has_value(); }));
  const auto pid = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(busy.supervisor->engine_status_snapshot().start_error,
            fmt::format("Another engine is already using {} (process {}, {}); Corvessa tries again every minute. "
                        "End it (`kill {}`) for Corvessa to start its own.",
                        busy.data().string(), pid, process::process_name(pid).value_or("?"), pid));
  busy.supervisor->shutdown_engine();
  // Refused by the service: the credential it ran with is deleted, the refusal shown.
  SupervisorFixture refused;
  refused.plan("exit 4");
  refused.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return !refused.supervisor->status_copy().running; }));
  auto snapshot = refused.supervisor->engine_status_snapshot();
  EXPECT_EQ(snapshot.state, SupervisorState::Off);
  EXPECT_TRUE(snapshot.refused);
  EXPECT_FALSE(snapshot.has_credential);
  // Switching off afterwards clears the refusal.
  refused.supervisor->disable_agents();
  EXPECT_FALSE(refused.supervisor->engine_status_snapshot().refused);
}

// The change is told as the stop begins: while the engine is waited for, the tray does not go on
// saying that agents are on.
TEST(EngineSupervisor, AnEngineIgnoringTheStopIsKilledWithItsGroup) {
  SupervisorFixture f;
  f.plan("deaf");
  std::atomic<bool> stopping{false}, told_off_while_it_ran{false};
  f.watch = [&] {
    const auto s = f.supervisor->status_copy();
    if (stopping && s.state == SupervisorState::Off && s.child_present) told_off_while_it_ran = true;
  };
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.state() == SupervisorState::Running && !f.recorded("pid.1").empty(); }));
  pid_t pid = std::stoi(f.recorded("pid.1"));
  stopping = true;
  f.supervisor->shutdown_engine();
  EXPECT_TRUE(f.logged("engine: did not stop in time, ending its process group"));
  EXPECT_TRUE(pellakin::testing::wait_gone(pid));
  EXPECT_FALSE(f.supervisor->status_copy().child_present);
  EXPECT_TRUE(told_off_while_it_ran);
}

TEST(EngineSupervisor, OverlongAndNonUtf8LinesAreDroppedAndTheEngineKept) {
  SupervisorFixture f;
  f.plan("junk");
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] {
    auto s = f.supervisor->engine_status_snapshot();
    return s.engine && s.engine->message == "start 1";
  }));
  EXPECT_EQ(f.state(), SupervisorState::Running);
  EXPECT_EQ(f.recorded("starts"), "1\n");
  f.supervisor->shutdown_engine();
}

TEST(EngineSupervisor, TokensPrintedByTheEngineNeverReachTheLog) {
  SupervisorFixture f;
  f.plan("leak");
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.logged("engine| Authorization: Bearer [redacted]"); }));
  EXPECT_TRUE(f.logged("engine| got [redacted] for the service"));
  f.supervisor->shutdown_engine();
  for (const auto& line : f.log_copy()) {
    EXPECT_EQ(line.find("rt-secret-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("sess-abc-123"), std::string::npos) << line;
  }
}

TEST(EngineSupervisor, ANewCredentialStopsTheOldEngineAndStartsAnUnpausedOne) {
  SupervisorFixture f("rt-secret-1", Prefs{true, false});
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.state() == SupervisorState::Running; }));
  ASSERT_TRUE(f.supervisor->install_runner_credential("rt-secret-2"));
  ASSERT_TRUE(eventually([&] {
    auto s = f.supervisor->engine_status_snapshot();
    return s.engine && s.engine->message == "start 2";
  }));
  EXPECT_TRUE(f.recorded("stdin.1").ends_with("{\"type\":\"stop\"}\n"));
  EXPECT_NE(f.recorded("stdin.2").find("\"runner_token\":\"rt-secret-2\""), std::string::npos);
  EXPECT_EQ(f.recorded("stdin.2").find("pause"), std::string::npos);
  EXPECT_EQ(read_file(f.temp.path() / "runner.json"), "{\n  \"keep_awake\": false,\n  \"paused\": false\n}");
  EXPECT_EQ(f.credentials->read(), "rt-secret-2");
  for (const auto& line : f.log_copy()) EXPECT_EQ(line.find("exit code 3"), std::string::npos) << line;

  // A save that fails leaves the engine stopped and the old credential in place.
  f.credentials->refuse_saves = true;
  auto failed = f.supervisor->install_runner_credential("rt-secret-3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(f.state(), SupervisorState::Off);
  EXPECT_EQ(f.credentials->read(), "rt-secret-2");

  // Switching off ends the engine and forgets the credential.
  f.credentials->refuse_saves = false;
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.state() == SupervisorState::Running; }));
  f.supervisor->disable_agents();
  EXPECT_EQ(f.state(), SupervisorState::Off);
  EXPECT_FALSE(f.credentials->read());
  EXPECT_FALSE(f.supervisor->status_copy().child_present);
}

TEST(EngineSupervisor, PauseAndKeepAwakeReachTheRunningEngineAndRunnerJson) {
  SupervisorFixture f;
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.state() == SupervisorState::Running; }));
  ASSERT_TRUE(f.supervisor->toggle_keep_awake());
  ASSERT_TRUE(f.supervisor->toggle_pause());
  ASSERT_TRUE(eventually([&] {
    auto s = f.supervisor->engine_status_snapshot();
    return s.engine && s.engine->paused;
  }));
  EXPECT_EQ(read_file(f.temp.path() / "runner.json"), "{\n  \"keep_awake\": true,\n  \"paused\": true\n}");
  EXPECT_NE(f.recorded("stdin.1").find("{\"keep_awake\":true,\"type\":\"set\"}\n{\"type\":\"pause\"}\n"),
            std::string::npos);
  f.supervisor->shutdown_engine();
  // The pause control of a stopped engine unpauses and starts it.
  ASSERT_TRUE(f.supervisor->toggle_pause());
  EXPECT_FALSE(f.supervisor->prefs().paused);
  ASSERT_TRUE(eventually([&] { return f.state() == SupervisorState::Running; }));
  f.supervisor->shutdown_engine();
}

TEST(EngineSupervisor, DropsAStaleCredentialOnlyWhileNoEngineRuns) {
  SupervisorFixture f;
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.state() == SupervisorState::Running; }));
  f.supervisor->drop_stale_credential();
  EXPECT_EQ(f.credentials->read(), "rt-secret-1");
  f.supervisor->shutdown_engine();
  f.supervisor->drop_stale_credential();
  EXPECT_FALSE(f.credentials->read());
}

TEST(OwnerSettings, KeepAwakeFlipsAndPauseOfAStoppedEngineUnpausesBothSavedToRunnerJson) {
  pellakin::testing::TempDir temp;
  SupervisorSettings settings;
  settings.settings_file = temp.path() / "runner.json";
  EngineSupervisor supervisor(settings, Prefs{true, false});
  ASSERT_TRUE(supervisor.toggle_keep_awake());
  EXPECT_EQ(*fs::read_file(settings.settings_file), "{\n  \"keep_awake\": true,\n  \"paused\": true\n}");
  ASSERT_TRUE(supervisor.toggle_pause());
  EXPECT_EQ(*fs::read_file(settings.settings_file), "{\n  \"keep_awake\": true,\n  \"paused\": false\n}");
  EXPECT_FALSE(supervisor.prefs().paused);
  // A file that cannot be written keeps the values in memory and says why.
  SupervisorSettings nowhere;
  nowhere.settings_file = temp.path() / "missing/dir/runner.json";
  std::filesystem::create_directories(temp.path() / "missing");
  fs::write_file_atomic(temp.path() / "missing/dir", "a file where a folder should be");
  EngineSupervisor unsaved(nowhere, Prefs{});
  auto failed = unsaved.toggle_keep_awake();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("engine: settings not saved: ")) << failed.error();
  EXPECT_TRUE(unsaved.prefs().keep_awake);
}

// Lines handed to the reader as if the running child had printed them.
void engine_says(EngineSupervisor& supervisor, pid_t pid, const std::string& lines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);
  supervisor.engine_message(fds[0], pid);  // closes fds[0]
}

struct RunningFake : SupervisorFixture {
  pid_t pid = 0;
  RunningFake() {
    supervisor->start_engine();
    EXPECT_TRUE(eventually([&] { return supervisor->engine_status_snapshot().engine.has_value(); }));
    pid = static_cast<pid_t>(std::stol(recorded("pid.1")));
  }
  ~RunningFake() { supervisor->shutdown_engine(); }
  SupervisorStatus status() { return supervisor->status_copy(); }
};

TEST(EngineAnswers, SetResultsAnswerTheirKindInOrderAndFillBoundedLists) {
  RunningFake f;
  using K = SetKind;
  for (K kind : {K::DevFolder, K::ComputerUse, K::DeployCommand, K::DevFolder})
    ASSERT_TRUE(f.supervisor->send_set_line("{\"type\":\"set\"}\n", kind));
  EXPECT_TRUE(eventually([&] { return f.recorded("stdin.1").ends_with("{\"type\":\"set\"}\n{\"type\":\"status\"}\n"); }));
  const int before = f.changes.load();
  // Without "ok": nothing, and no hook call.
  engine_says(*f.supervisor, f.pid, R"({"type":"set_result","field":"computer_use"})" "\n");
  EXPECT_EQ(f.status().pending_sets.size(), 4u);
  EXPECT_EQ(f.changes.load(), before);
  // A known field takes its own kind; an unknown one the oldest, whatever it is.
  engine_says(*f.supervisor, f.pid,
              R"({"type":"set_result","field":"computer_use","ok":false})" "\n"
              R"({"type":"set_result","field":"dev_folder_remove","ok":false,"message":" no\u0007 such "})" "\n"
              R"({"type":"set_result","field":"deploy_command","ok":true})" "\n");
  auto s = f.status();
  EXPECT_EQ(s.pending_sets, (std::deque<K>{K::DevFolder}));
  EXPECT_EQ(s.computer_use_errors, (std::vector<std::string>{"The setting could not be changed."}));
  EXPECT_EQ(s.dev_folder_errors, (std::vector<std::string>{"no such"}));
  EXPECT_EQ(s.deploy_answers, (std::vector<SetAnswer>{{true, std::nullopt}}));
  EXPECT_EQ(f.changes.load(), before + 3);
  EXPECT_TRUE(f.logged("engine: refused the computer use answer"));
  EXPECT_TRUE(f.logged("engine: deploy command saved"));
  // Full lists drop the newest; an answer to nothing is only logged.
  std::string many;
  for (int i = 0; i < 5; ++i) many += R"({"type":"set_result","field":"dev_folder","ok":false,"message":"n)" + std::to_string(i) + "\"}\n";
  for (int i = 0; i < 6; ++i) many += R"({"type":"set_result","field":"github_sign_in","ok":)" + std::string(i % 2 ? "true" : "false") + "}\n";
  many += R"({"type":"set_result","ok":true})" "\n";
  engine_says(*f.supervisor, f.pid, many);
  s = f.status();
  EXPECT_EQ(s.dev_folder_errors, (std::vector<std::string>{"no such", "n0", "n1"}));
  ASSERT_EQ(s.deploy_answers.size(), 4u);  // a taken GitHub step adds nothing
  EXPECT_EQ(s.deploy_answers[1], (SetAnswer{false, "The GitHub sign-in could not be started."}));
  EXPECT_TRUE(f.logged("engine: an answer to no question (ok: true)"));
  // Seventeen unanswered lines leave the last sixteen kinds.
  for (int i = 0; i < 17; ++i)
    ASSERT_TRUE(f.supervisor->send_set_line("{\"type\":\"set\"}\n", i == 0 ? K::ComputerAccess : K::GithubSignIn));
  s = f.status();
  EXPECT_EQ(s.pending_sets.size(), 16u);
  EXPECT_EQ(std::count(s.pending_sets.begin(), s.pending_sets.end(), K::ComputerAccess), 0);
}

TEST(EngineAnswers, AsksAndTheSentSiteListFollowTheCurrentChild) {
  RunningFake f;
  engine_says(*f.supervisor, f.pid,
              R"({"type":"ask","what":"dev_folder","id":")" + std::string(65, 'a') + "\"}\n"
              R"({"type":"ask","what":"other","id":"a1"})" "\n"
              R"({"type":"ask","what":"dev_folder","id":"old_1"})" "\n"
              R"({"type":"ask","what":"dev_folder","id":"new-2"})" "\n");
  EXPECT_EQ(f.status().ask_id, "new-2");
  // Another process's lines change nothing.
  engine_says(*f.supervisor, f.pid + 100000, R"({"type":"ask","what":"dev_folder","id":"x"})" "\n");
  EXPECT_EQ(f.status().ask_id, "new-2");

  auto send_sites = [&](std::vector<std::string> sites) {
    return f.supervisor->send_set_line("{}\n", SetKind::AllowedDomains, [&](SupervisorStatus& s) { s.sent_sites = sites; });
  };
  ASSERT_TRUE(send_sites({"a.com", "b.com"}));
  // A status with another list keeps the sent one; the same list confirms it.
  engine_says(*f.supervisor, f.pid, R"({"type":"status","state":"online","allowed_domains":["a.com"]})" "\n");
  EXPECT_TRUE(f.status().sent_sites);
  engine_says(*f.supervisor, f.pid, R"({"type":"status","state":"online","allowed_domains":["A.com","b.com"]})" "\n");
  EXPECT_FALSE(f.status().sent_sites);
  // A refusal drops the sent list and keeps the engine's message until the next list.
  ASSERT_TRUE(send_sites({"c.com"}));
  engine_says(*f.supervisor, f.pid, R"({"type":"set_result","field":"allowed_domains","ok":false})" "\n");
  EXPECT_FALSE(f.status().sent_sites);
  EXPECT_EQ(f.status().site_error, "The agent engine did not accept this change. The list is as it was.");
  // An accepted list is confirmed by the next status, whatever it lists.
  ASSERT_TRUE(send_sites({"d.com"}));
  engine_says(*f.supervisor, f.pid,
              R"({"type":"set_result","field":"allowed_domains","ok":true})" "\n"
              R"({"type":"status","state":"online","message":"x"})" "\n");
  EXPECT_FALSE(f.status().sent_sites);
  EXPECT_FALSE(f.status().site_error);
  // The child's end clears what belonged to it, not the answers waiting for a reader.
  ASSERT_TRUE(send_sites({"e.com"}));
  f.supervisor->shutdown_engine();
  auto s = f.status();
  EXPECT_FALSE(s.sent_sites);
  EXPECT_TRUE(s.pending_sets.empty());
  EXPECT_EQ(s.ask_id, "new-2");
  EXPECT_FALSE(f.supervisor->send_set_line("{}\n", SetKind::DevFolder));
}

// The version the running engine says in its ready line is the one shown, whatever this build
// shipped: an engine upgraded under the program answers with its own; it goes with its child.
TEST(EngineAnswers, TheReadyLinesVersionIsTheRunningEnginesUntilItEnds) {
  RunningFake f;
  EXPECT_EQ(f.supervisor->engine_status_snapshot().engine_version, "0.1.0");
  engine_says(*f.supervisor, f.pid, R"({"type":"ready","protocol":1,"version":"0.3.0"})" "\n");
  EXPECT_EQ(f.supervisor->engine_status_snapshot().engine_version, "0.3.0");
  // Another process's ready line, or one without a version, changes nothing.
  engine_says(*f.supervisor, f.pid + 100000, R"({"type":"ready","protocol":1,"version":"9.9.9"})" "\n");
  engine_says(*f.supervisor, f.pid, R"({"type":"ready","protocol":1})" "\n");
  EXPECT_EQ(f.supervisor->engine_status_snapshot().engine_version, "0.3.0");
  f.supervisor->shutdown_engine();
  EXPECT_EQ(f.supervisor->engine_status_snapshot().engine_version, std::nullopt);
}

TEST(RealEngine, RefusedConfigurationFailsAndASecondEngineFindsTheFolderBusy) {
  ASSERT_TRUE(std::filesystem::exists(real_engine_path())) << "build the target pellakin first";
  SupervisorFixture refused("rt-secret-1", {}, real_engine_path(), "http://example.org");
  refused.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return !refused.supervisor->status_copy().running; }));
  EXPECT_EQ(refused.state(), SupervisorState::Failed);
  EXPECT_TRUE(refused.logged("engine: refused its configuration (exit code 2). This is a bug; it is not started again."));

  // Data of a newer engine: tried a bounded number of times, its words kept, the file untouched.
  SupervisorFixture newer("rt-secret-1", {}, real_engine_path(), "http://127.0.0.1:9");
  std::filesystem::create_directories(newer.data());
  ASSERT_EQ(std::system(("sqlite3 '" + (newer.data() / "pellakin.sqlite3").string() +
                         "' 'CREATE TABLE t(x); PRAGMA user_version = 9999;'")
                            .c_str()),
            0);
  const std::string bytes = read_file(newer.data() / "pellakin.sqlite3");
  newer.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return !newer.supervisor->status_copy().running; }));
  const auto gave_up = newer.supervisor->engine_status_snapshot();
  EXPECT_EQ(gave_up.state, SupervisorState::Failed);
  ASSERT_TRUE(gave_up.start_error);
  EXPECT_TRUE(gave_up.start_error->starts_with(
      "The engine could not open its data. This data was saved by a newer version of Pellakin (database version 9999"))
      << *gave_up.start_error;
  EXPECT_TRUE(gave_up.start_error->ends_with("Update Pellakin to open it.")) << *gave_up.start_error;
  std::size_t tries = 0;
  for (const auto& line : newer.log_copy()) tries += line.starts_with("engine: starting ");
  EXPECT_EQ(tries, kMostFailedStarts);
  EXPECT_EQ(read_file(newer.data() / "pellakin.sqlite3"), bytes);

  SupervisorFixture first("rt-secret-1", {}, real_engine_path(), "http://127.0.0.1:9");
  first.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] {
    auto s = first.supervisor->engine_status_snapshot();
    return s.state == SupervisorState::Running && s.engine.has_value();
  }));
  SupervisorFixture second("rt-secret-1", {}, real_engine_path(), "http://127.0.0.1:9", first.data());
  second.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return second.state() == SupervisorState::FolderBusy; }));
  // The tray names the first one's engine as the holder.
  const auto holder = fmt::format("(process {}, pellakin)", first.supervisor->status_copy().child_pid);
  const auto busy = second.supervisor->engine_status_snapshot().start_error;
  EXPECT_TRUE(busy && busy->find(holder) != std::string::npos) << busy.value_or("none") << " " << holder;
  second.supervisor->shutdown_engine();
  first.supervisor->shutdown_engine();
  EXPECT_EQ(first.state(), SupervisorState::Off);
}

}  // namespace
}  // namespace pellakin::desktop::runner

namespace pellakin::desktop::runner {
namespace {

TEST(RealEngine, AnswersTheConsentAndListsAnAddedProjectFolder) {
  ASSERT_TRUE(std::filesystem::exists(real_engine_path())) << "build the target pellakin first";
  SupervisorFixture f("rt-secret-1", {}, real_engine_path(), "http://127.0.0.1:9");
  const auto folder = f.temp.path() / "Projects/app";
  std::filesystem::create_directories(folder);
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.supervisor->engine_status_snapshot().engine.has_value(); }));
  ASSERT_TRUE(f.supervisor->send_set_line("{\"type\":\"set\",\"computer_use\":true}\n", SetKind::ComputerUse));
  Json add = Json::object();
  add["dev_folder_add"] = std::filesystem::canonical(folder).string();
  add["type"] = "set";
  ASSERT_TRUE(f.supervisor->send_set_line(json::write_sorted(add) + "\n", SetKind::DevFolder));
  ASSERT_TRUE(eventually([&] {
    auto s = f.supervisor->status_copy();
    return s.pending_sets.empty() && s.engine && s.engine->computer_use && s.engine->dev_folders &&
           !s.engine->dev_folders->empty();
  }));
  EXPECT_TRUE(f.logged("engine: computer use answer taken"));
  auto s = f.supervisor->status_copy();
  EXPECT_TRUE(s.dev_folder_errors.empty());
  EXPECT_EQ(s.engine->dev_folders->front().name, "app");
  EXPECT_TRUE(s.engine->dev_folders->front().deploy_env);  // the engine reports the stored variables
  f.supervisor->shutdown_engine();
}

TEST(RealEngine, ReportsItsPauseAndEndsAgentsWhenTheServiceRefusesTheRunner) {
  ASSERT_TRUE(std::filesystem::exists(real_engine_path())) << "build the target pellakin first";
  SupervisorFixture paused("rt-secret-1", Prefs{true, false}, real_engine_path(), "http://127.0.0.1:9");
  paused.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] {
    auto s = paused.supervisor->engine_status_snapshot();
    return s.engine && s.engine->paused;
  }));
  paused.supervisor->shutdown_engine();

  pellakin::testing::AnsweringHttpServer service(pellakin::testing::AnsweringHttpServer::json_answer("{}", 401));
  ASSERT_TRUE(service.ok());
  SupervisorFixture refused("rt-secret-1", {}, real_engine_path(), service.base());
  refused.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return !refused.supervisor->status_copy().running; }));
  auto s = refused.supervisor->engine_status_snapshot();
  EXPECT_EQ(s.state, SupervisorState::Off);
  EXPECT_TRUE(s.refused);
  EXPECT_FALSE(refused.credentials->read());
  EXPECT_TRUE(refused.logged("engine: the server refused the runner (exit code 4); agents are switched off here"));
  EXPECT_FALSE(service.requests().empty());
}

}  // namespace
}  // namespace pellakin::desktop::runner
