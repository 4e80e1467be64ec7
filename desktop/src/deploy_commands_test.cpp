// The deploy window's and the tray's engine commands through the hub, with the supervisor
// present but no engine running.
#include "desktop/src/deploy_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/testing/eventually.hpp"
#include "desktop/src/commands.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

// Windows "deploy-command" and "tray" exist; events and opened addresses are kept (from any thread).
class DeployShell final : public testing::StubShell {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> opened;
  bool opener_works = true;

  bool has_window(const std::string& label) override { return label == "deploy-command" || label == "tray"; }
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
  std::shared_ptr<const CommandHub> hub = make_command_hub();

  EngineCommands() {
    shell.managed().manage(std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{}),
                           "EngineSupervisor");
  }
  Result<Json> call(const std::string& window, const std::string& command, Json args = Json::object()) {
    std::promise<Result<Json>> reply;
    auto answer = reply.get_future();
    EXPECT_TRUE(hub->dispatch(shell, InvokeCall{window, command, std::move(args),
                                                ReplyChannel([&](Result<Json> r) { reply.set_value(std::move(r)); })}));
    return answer.get();
  }
  static std::string error_of(const Result<Json>& r) { return r ? "ok: " + json::write(*r) : r.error(); }
};

constexpr const char* kNotRunning =
    "Agents are not running on this Mac right now. Start them from the menu bar icon, then save again.";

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

}  // namespace
}  // namespace pellakin::desktop
