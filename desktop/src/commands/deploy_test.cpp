// The deploy window's and the tray's engine commands through the hub, with the supervisor
// present but no engine running.

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <mutex>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/app/runner_launch.hpp"
#include "desktop/testing/hub_call.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

// Windows "deploy-command" and "tray" exist; events, opened addresses, dialogs and
// notifications are kept (from any thread).
class DeployShell final : public testing::StubShell {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> opened, dialogs, notified;
  bool opener_works = true;
  bool deploy_open = true;

  bool has_window(const std::string& label) override {
    return (label == "deploy-command" && deploy_open) || label == "tray";
  }
  bool tray_icon_shown() override { return true; }
  void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) override {
    {
      std::lock_guard lock(mutex);
      dialogs.push_back(dialog.title + ": " + dialog.text);
    }
    done(0);
  }
  Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    notified.push_back(title + ": " + body);
    return {};
  }
  template <class T>
  T copy(const T& member) {
    std::lock_guard lock(mutex);
    return member;
  }
  void emit_to_window(const std::string& label, const std::string& name, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(label + " " + name, payload);
  }
  Status open_external(const std::string& url) override {
    if (!opener_works) return std::unexpected("no opener");
    opened.push_back(url);
    return {};
  }
  size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

struct EngineCommands : ::testing::Test {
  DeployShell shell;
  std::shared_ptr<const CommandHub> hub = std::make_shared<const CommandHub>();

  explicit EngineCommands(bool idle_supervisor = true) {
    if (idle_supervisor)
      shell.managed().manage(std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{}),
                             "EngineSupervisor");
  }
  Result<Json> call(const std::string& window, const std::string& command, Json args = Json::object()) {
    return testing::call_through_hub(*hub, shell, window, command, std::move(args));
  }
  static std::string error_of(const Result<Json>& r) { return r ? "ok: " + json::write(*r) : r.error(); }
};

constexpr const char* kNotRunning =
    "Agents are not running on this computer right now. Start them from the tray icon, then save again.";

TEST_F(EngineCommands, DeployCommandsCheckTheWindowTheFolderAndTheCommandBeforeAnythingIsSent) {
  const Json good{{"folderId", "abc123"}, {"program", "  /usr/bin/deploy "}, {"arguments", {"--prod", "  ", "x y"}}};
  auto with = [&](const char* key, Json value) {
    Json args = good;
    args[key] = std::move(value);
    return args;
  };
  struct Case {
    const char* window;
    const char* command;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"tray", "deploy_command_save", good, "Not allowed here."},
      {"tray", "deploy_command_list", Json::object(), "Not allowed here."},
      {"tray", "deploy_command_github_page", Json::object(), "Not allowed here."},
      {"deploy-command", "deploy_command_save", with("folderId", std::string(65, 'a')), "Not allowed here."},
      {"deploy-command", "deploy_command_save", with("folderId", ""), "Not allowed here."},
      {"deploy-command", "deploy_command_remove", Json{{"folderId", "ab-c"}}, "Not allowed here."},
      {"deploy-command", "deploy_command_save", with("program", "deploy.sh"),
       "The program must be given by its full path, starting with /."},
      {"deploy-command", "deploy_command_save", with("program", "   "),
       "The program must be given by its full path, starting with /."},
      {"deploy-command", "deploy_command_save", with("arguments", Json(std::vector<std::string>(32, "a"))),
       "The command is too long: at most 31 arguments of 1000 characters, one per line."},
      {"deploy-command", "deploy_command_save", with("arguments", Json{std::string(1001, 'a')}),
       "The command is too long: at most 31 arguments of 1000 characters, one per line."},
      {"deploy-command", "deploy_command_save", with("arguments", Json{"a\nb"}),
       "The command is too long: at most 31 arguments of 1000 characters, one per line."},
      {"deploy-command", "deploy_command_github", Json{{"action", "Start"}}, "Not allowed here."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.window, c.command, c.args)), c.want) << c.command << " " << c.args;
  EXPECT_EQ(shell.event_count(), 0u);

  // Thirty-one arguments (blank ones not counted) are still one command.
  Json many = with("arguments", Json(std::vector<std::string>(31, "a")));
  many["arguments"].push_back(" ");
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_save", many)), "ok: null");
  EXPECT_TRUE(pellakin::testing::eventually([&] { return shell.event_count() == 1; }));  // its answer
}

TEST_F(EngineCommands, WithoutARunningEngineChangesAnswerAtOnceAndTheWindowHearsWhy) {
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_list")), R"(ok: {"ready":false,"folders":[],"github":null})");
  const Json saves[] = {Json{{"folderId", "f1"}, {"program", "/bin/true"}, {"arguments", Json::array()}},
                        Json{{"folderId", "f1"}}, Json{{"action", "sign_out"}}};
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_save", saves[0])), "ok: null");
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_remove", saves[1])), "ok: null");
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_github", saves[2])), "ok: null");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return shell.event_count() == 3; }));
  for (const auto& [name, payload] : shell.events) {
    EXPECT_EQ(name, "deploy-command deploy-command-answer");
    EXPECT_EQ(payload, (Json{{"ok", false}, {"message", kNotRunning}}));
  }

  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_github_page")), "ok: null");
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://github.com/login/device"});
  shell.opener_works = false;
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_github_page")), "The browser could not be opened.");

  // The tray's Dev sites: no list while the engine does not run, and no change is taken.
  EXPECT_EQ(error_of(call("tray", "dev_sites_status")), R"(ok: {"supported":false,"sites":[],"max":50,"error":null})");
  for (const char* command : {"dev_sites_add", "dev_sites_remove"})
    EXPECT_EQ(error_of(call("tray", command, Json{{"site", " Example.COM "}})),
              "Agents are not running on this computer right now. Try again in a moment.");
}

// The supervisor runs the scripted runner, whose status line the test writes.
struct RunningEngineCommands : EngineCommands {
  pellakin::testing::TempDir temp;
  std::shared_ptr<runner::EngineSupervisor> supervisor;

  explicit RunningEngineCommands(const std::string& status = kStatus) : EngineCommands(false) {
    runner::SupervisorSettings settings;
    settings.service_url = "http://127.0.0.1:9";
    settings.engine_data_dir = temp.path() / "engine";
    settings.settings_file = temp.path() / "runner.json";
    settings.program = testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_runner.sh";
    settings.min_engine_size = 1;
    settings.stop_deadline = std::chrono::milliseconds(500);
    settings.backoff_second = std::chrono::milliseconds(200);
    runner::SupervisorHooks hooks;
    hooks.credentials = std::make_shared<FixedCredential>();
    hooks.on_change = [this] { engine_changed(shell.main_thread_link(), shell); };
    supervisor = std::make_shared<runner::EngineSupervisor>(settings, runner::Prefs{}, hooks);
    shell.managed().manage(supervisor, "EngineSupervisor");
    std::filesystem::create_directories(settings.engine_data_dir);
    shell.deploy_open = false;
    set_status(status);
    supervisor->start_engine();
    EXPECT_TRUE(pellakin::testing::eventually([&] { return supervisor->engine_status_snapshot().engine.has_value(); }));
  }
  ~RunningEngineCommands() { supervisor->stop_and_join(); }

  struct FixedCredential : runner::CredentialSource {
    std::optional<std::string> read() override { return "rt-1"; }
    bool cached_present() override { return true; }
    Status save(const std::string&) override { return {}; }
    void remove() override {}
  };
  static constexpr const char* kStatus =
      R"({"type":"status","state":"online","dev_supported":true,"allowed_domains":["a.example.com"],)"
      R"("dev_folders":[{"id":"abc12345","name":"app","path":"~/app","deploy_command":null},)"
      R"({"id":"env1","deploy_command":["/bin/d"],"deploy_env":["OLD"],"deploy_protect":["/p"]}],)"
      R"("github_sign_in":{"available":true,"code":"AB-1","url":"https://github.com/login/device?x=1"}})";
  std::filesystem::path engine_dir() { return temp.path() / "engine"; }
  void set_status(const std::string& line) { ASSERT_TRUE(fs::write_file_atomic(engine_dir() / "status", line + "\n")); }
  void say(const std::string& lines) { ASSERT_TRUE(fs::write_file_atomic(engine_dir() / "say", lines)); }
  std::string read_by_engine() {
    std::error_code ec;
    return std::filesystem::exists(engine_dir() / "stdin.1", ec) ? pellakin::testing::read_file(engine_dir() / "stdin.1") : "";
  }
  bool engine_read(const std::string& line) {
    return pellakin::testing::eventually([&] { return read_by_engine().find(line) != std::string::npos; });
  }
  // A status request makes the runner print its status file again.
  void refresh() {
    supervisor->write_control_lines({Json{{"type", "status"}}});
  }
};

TEST_F(RunningEngineCommands, DeployLinesCarryVariablesOnlyWhereTheEngineKeepsThemAndAnswersReachTheWindow) {
  shell.deploy_open = true;
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_list")),
            R"(ok: {"ready":true,"folders":[{"id":"abc12345","name":"app","path":"~/app","command":null,"env":null,)"
            R"("protect":[]},{"id":"env1","name":"","path":"","command":["/bin/d"],"env":["OLD"],"protect":["/p"]}],)"
            R"("github":{"available":true,"signed_in":false,"user":null,"code":"AB-1","error":null}})");
  say(R"({"type":"set_result","field":"deploy_command","ok":true})" "\n");
  const Json vars = Json{{{"name", "OLD"}, {"value", ""}}, {{"name", " NEW "}, {"value", "a"}}, {{"name", "NEW"}, {"value", "b"}},
                         {{"name", "  "}, {"value", "c"}}};
  Json save{{"folderId", "abc12345"}, {"program", " /usr/local/bin/deploy "}, {"arguments", {"production", "", " --yes "}},
            {"variables", vars}, {"protect", {" /x "}}};
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_save", save)), "ok: null");
  ASSERT_TRUE(engine_read(
      R"({"deploy_command":{"command":["/usr/local/bin/deploy","production"," --yes "],"folder_id":"abc12345"},"type":"set"})"
      "\n{\"type\":\"status\"}\n"));
  // The answer, then the news that the list changed.
  auto answered = [&] {
    auto events = shell.copy(shell.events);
    auto at = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first.ends_with("-answer"); });
    return at != events.end() && at + 1 != events.end() && at->second == Json{{"ok", true}, {"message", nullptr}} &&
           (at + 1)->first == "deploy-command deploy-command-changed";
  };
  EXPECT_TRUE(pellakin::testing::eventually(answered));
  // A folder whose variables the engine reports gets both, sorted, a later name winning.
  save["folderId"] = "env1";
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_save", save)), "ok: null");
  ASSERT_TRUE(engine_read(R"("env":{"NEW":"b","OLD":null},"folder_id":"env1","protect":["/x"]})"));
  Json only_protect{{"folderId", "env1"}, {"program", "/d"}, {"arguments", Json::array()}, {"protect", {"/y"}}};
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_save", only_protect)), "ok: null");
  ASSERT_TRUE(engine_read(R"({"deploy_command":{"command":["/d"],"env":{},"folder_id":"env1","protect":["/y"]},"type":"set"})"));
  // Inside every item limit, too long as one line: refused before anything is sent.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xF0\x9F\x98\x80";
  Json big{{"folderId", "abc12345"}, {"program", "/" + wide.substr(0, 3996)}, {"arguments", Json(std::vector<std::string>(31, wide))}};
  const auto before = read_by_engine();
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_save", big)),
            "The command is too long: at most 31 arguments of 1000 characters, one per line.");
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_remove", Json{{"folderId", "abc12345"}})), "ok: null");
  ASSERT_TRUE(engine_read(R"({"deploy_command":{"command":null,"folder_id":"abc12345"},"type":"set"})"));
  EXPECT_EQ(read_by_engine().find("\xF0\x9F\x98\x80"), std::string::npos);
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_github", Json{{"action", "start"}})), "ok: null");
  ASSERT_TRUE(engine_read(R"({"github_sign_in":"start","type":"set"})"));
  // The engine's own GitHub page, as long as it is GitHub's.
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_github_page")), "ok: null");
  set_status(R"({"type":"status","state":"online","github_sign_in":{"url":"https://github.com.evil.example/login"}})");
  refresh();
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return !supervisor->engine_status_snapshot().engine->dev_folders.has_value();
  }));
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_github_page")), "ok: null");
  EXPECT_EQ(shell.copy(shell.opened),
            (std::vector<std::string>{"https://github.com/login/device?x=1", "https://github.com/login/device"}));
}

TEST_F(RunningEngineCommands, TheHookShowsEachRefusalOnceAndNotifiesLateDeploysOnce) {
  shell.deploy_open = false;
  std::string refusals;
  for (int i = 0; i < 3; ++i) refusals += R"({"type":"set_result","field":"dev_folder","ok":false,"message":"no )" + std::to_string(i) + "\"}\n";
  for (int i = 0; i < 6; ++i) refusals += R"({"type":"set_result","field":"deploy_command","ok":false})" "\n";
  refusals += R"({"type":"set_result","field":"computer_access","ok":false})" "\n";
  say(refusals);
  refresh();
  // One hook call per line: each folder refusal shows once, in order; the access refusal too.
  ASSERT_TRUE(pellakin::testing::eventually([&] { return shell.copy(shell.dialogs).size() == 4; }));
  auto dialogs = shell.copy(shell.dialogs);
  EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), "This folder cannot be used: no 0"), 1);
  EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), "This folder cannot be used: no 2"), 1);
  EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), "The setting was not changed: The setting could not be changed."), 1);
  // The deploy answers wait for the window: the first five, oldest first.
  auto deploy_events = [&] {
    auto all = shell.copy(shell.events);
    std::erase_if(all, [](const auto& e) { return !e.first.starts_with("deploy-command "); });
    return all;
  };
  EXPECT_TRUE(deploy_events().empty());
  shell.deploy_open = true;
  set_status(R"({"type":"status","state":"online","deploy_ended":[{"outcome":"timed out","folder":"","at_ms":5}]})");
  refresh();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return shell.copy(shell.notified).size() == 1; }));
  EXPECT_EQ(shell.copy(shell.notified)[0],
            "A deploy ended after its assistant had finished: The deploy of a project folder was stopped after its time "
            "limit. Look at it yourself.");
  auto events = deploy_events();
  ASSERT_GE(events.size(), 6u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(events[i].second, (Json{{"ok", false}, {"message", "The deploy command was not saved."}})) << i;
  EXPECT_EQ(events[5].first, "deploy-command deploy-command-changed");
  // The same deploy in another status: no second notification.
  set_status(R"({"type":"status","state":"online","message":"other","deploy_ended":[{"outcome":"timed out","folder":"","at_ms":5}]})");
  refresh();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return supervisor->engine_status_snapshot().engine->message == "other"; }));
  EXPECT_EQ(shell.copy(shell.notified).size(), 1u);
  // An assistant at the controls closes the window instead.
  set_status(R"({"type":"status","state":"online","computer_active":{"agent":"Dev"}})");
  refresh();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return supervisor->assistant_using_mac(); }));
  EXPECT_EQ(error_of(call("deploy-command", "deploy_command_remove", Json{{"folderId", "abc12345"}})).substr(0, 45),
            "An assistant is using this computer right now");
}

TEST_F(RunningEngineCommands, DevSitesAreCheckedSentWholeAndShownUntilConfirmed) {
  EXPECT_EQ(error_of(call("tray", "dev_sites_add", Json{{"site", " Example.COM "}})),
            R"(ok: {"supported":true,"sites":["a.example.com","example.com"],"max":50,"error":null})");
  ASSERT_TRUE(engine_read(R"({"allowed_domains":["a.example.com","example.com"],"type":"set"})" "\n{\"type\":\"status\"}\n"));
  // Until the engine confirms, the sent list shows.
  EXPECT_EQ(error_of(call("tray", "dev_sites_status")),
            R"(ok: {"supported":true,"sites":["a.example.com","example.com"],"max":50,"error":null})");
  const std::pair<const char*, const char*> refused[] = {
      {"https://x.com", "Leave out https:// and type only the site name, like example.com."},
      {"x.com/a", "Leave out everything after the site name, like example.com."},
      {"x.com:8080", "Leave out the port and type only the site name, like example.com."},
      {"10.0.0.1", "Type a site name, not an IP address."},
      {"[::1]", "Type a site name, not an IP address."},
      {"a.*.com", "A star may only come first and cover one site's subdomains, like *.example.com."},
      {"*.com", "A star may only come first and cover one site's subdomains, like *.example.com."},
      {"localhost", "Type the full site name, like example.com."},
      {"-a.com", "A site name has only letters, digits, hyphens and dots, like example.com."},
      {"EXAMPLE.com", "This site is already in the list."},
  };
  for (const auto& [site, want] : refused)
    EXPECT_EQ(error_of(call("tray", "dev_sites_add", Json{{"site", site}})), want) << site;
  // A refused list: the engine's list shows again, with the reason.
  say(R"({"type":"set_result","field":"allowed_domains","ok":false})" "\n");
  EXPECT_TRUE(error_of(call("tray", "dev_sites_remove", Json{{"site", "A.EXAMPLE.COM"}})).starts_with("ok: "));
  ASSERT_TRUE(engine_read(R"({"allowed_domains":["example.com"],"type":"set"})"));
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return error_of(call("tray", "dev_sites_status")) ==
           R"(ok: {"supported":true,"sites":["a.example.com"],"max":50,"error":"The agent engine did not accept this change. The list is as it was."})";
  }));
  // Fifty sites: a new one does not fit, a listed one is still named as listed.
  std::string fifty = R"({"type":"status","state":"online","dev_supported":true,"allowed_domains":[)";
  for (int i = 0; i < 50; ++i) fifty += (i ? ",\"s" : "\"s") + std::to_string(i) + ".com\"";
  set_status(fifty + "]}");
  refresh();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return supervisor->engine_status_snapshot().engine->allowed_domains->size() == 50; }));
  EXPECT_EQ(error_of(call("tray", "dev_sites_add", Json{{"site", "new.com"}})), "The list is full (50 sites). Remove one first.");
  EXPECT_EQ(error_of(call("tray", "dev_sites_add", Json{{"site", "s7.com"}})), "This site is already in the list.");
  // While the engine starts again there is no list.
  ASSERT_TRUE(fs::write_file_atomic(engine_dir() / "plan", "exit 1"));
  ::kill(static_cast<pid_t>(std::stol(pellakin::testing::read_file(engine_dir() / "pid.1"))), SIGKILL);
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return supervisor->engine_status_snapshot().state == runner::SupervisorState::Restarting; }));
  EXPECT_EQ(error_of(call("tray", "dev_sites_status")), R"(ok: {"supported":false,"sites":[],"max":50,"error":null})");
}

}  // namespace
}  // namespace pellakin::desktop
