#include "desktop/src/runner/engine_supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"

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

struct SupervisorFixture {
  pellakin::testing::TempDir temp;
  std::shared_ptr<MemoryCredentials> credentials;
  std::mutex log_mutex;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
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
    SupervisorHooks hooks;
    hooks.credentials = credentials;
    hooks.on_change = [this] { ++changes; };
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

TEST(EngineSupervisor, AnEngineIgnoringTheStopIsKilledWithItsGroup) {
  SupervisorFixture f;
  f.plan("deaf");
  f.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return f.state() == SupervisorState::Running && !f.recorded("pid.1").empty(); }));
  pid_t pid = std::stoi(f.recorded("pid.1"));
  f.supervisor->shutdown_engine();
  EXPECT_TRUE(f.logged("engine: did not stop in time, ending its process group"));
  EXPECT_TRUE(pellakin::testing::wait_gone(pid));
  EXPECT_FALSE(f.supervisor->status_copy().child_present);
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

TEST(RealEngine, RefusedConfigurationFailsAndASecondEngineFindsTheFolderBusy) {
  ASSERT_TRUE(std::filesystem::exists(real_engine_path())) << "build the target pellakin first";
  SupervisorFixture refused("rt-secret-1", {}, real_engine_path(), "http://example.org");
  refused.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return !refused.supervisor->status_copy().running; }));
  EXPECT_EQ(refused.state(), SupervisorState::Failed);
  EXPECT_TRUE(refused.logged("engine: refused its configuration (exit code 2). This is a bug; it is not started again."));

  SupervisorFixture first("rt-secret-1", {}, real_engine_path(), "http://127.0.0.1:9");
  first.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] {
    auto s = first.supervisor->engine_status_snapshot();
    return s.state == SupervisorState::Running && s.engine.has_value();
  }));
  SupervisorFixture second("rt-secret-1", {}, real_engine_path(), "http://127.0.0.1:9", first.data());
  second.supervisor->start_engine();
  ASSERT_TRUE(eventually([&] { return second.state() == SupervisorState::FolderBusy; }));
  second.supervisor->shutdown_engine();
  first.supervisor->shutdown_engine();
  EXPECT_EQ(first.state(), SupervisorState::Off);
}

}  // namespace
}  // namespace pellakin::desktop::runner
