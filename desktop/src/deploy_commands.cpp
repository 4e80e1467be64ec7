#include "desktop/src/deploy_commands.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/rt/runtime.hpp"
#include "desktop/src/log.hpp"
#include "desktop/src/native_dialogs.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {
namespace {

constexpr const char* kDeployLabel = "deploy-command";
constexpr const char* kNotAllowedHere = "Not allowed here.";
constexpr const char* kAssistantAtTheControls =
    "An assistant is using this Mac right now. A deploy command can be changed only when no assistant controls the "
    "Mac: stop it or wait until it has finished, then try again.";
constexpr const char* kDeployNotRunning =
    "Agents are not running on this Mac right now. Start them from the menu bar icon, then save again.";
constexpr const char* kGithubDevicePage = "https://github.com/login/device";

Status deploy_window_check(const CommandInputs& in) {
  if (in.window() != kDeployLabel) return std::unexpected(kNotAllowedHere);
  return {};
}

Result<std::shared_ptr<runner::EngineSupervisor>> deploy_command_guard(const CommandInputs& in) {
  if (auto ok = deploy_window_check(in); !ok) return std::unexpected(ok.error());
  auto supervisor = in.state<runner::EngineSupervisor>();
  if (supervisor && supervisor->assistant_using_mac()) return std::unexpected(kAssistantAtTheControls);
  if (!supervisor) return std::unexpected(kDeployNotRunning);
  return supervisor;
}

Status check_folder_id(const std::string& id) {
  const bool ok = !id.empty() && id.size() <= 64 &&
                  std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  if (!ok) return std::unexpected(kNotAllowedHere);
  return {};
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The program first, then every argument that is not blank, kept as written.
Result<std::vector<std::string>> deploy_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> command{trimmed(program)};
  if (command[0].empty() || command[0][0] != '/')
    return std::unexpected("The program must be given by its full path, starting with /.");
  for (const auto& a : args)
    if (!trimmed(a).empty()) command.push_back(a);
  const bool too_long = command.size() > 32 || std::any_of(command.begin(), command.end(), [](const std::string& item) {
                          return item.size() > 1000 || item.find('\n') != std::string::npos ||
                                 item.find('\0') != std::string::npos;
                        });
  if (too_long) return std::unexpected("The command is too long: at most 31 arguments of 1000 characters, one per line.");
  return command;
}

// To the deploy window only; from any thread (nothing once the shell is gone).
void emit_deploy_answer(const std::shared_ptr<MainThreadLink>& link, Shell* shell, std::optional<std::string> message,
                        bool ok) {
  Json payload{{"ok", ok}, {"message", message ? Json(*message) : Json(nullptr)}};
  link->post([shell, payload = std::move(payload)] {
    if (shell->has_window(kDeployLabel)) shell->emit_to_window(kDeployLabel, "deploy-command-answer", payload);
  });
}

// On a thread of its own, so that a command never waits on the engine's pipe; a failure to
// send becomes the not-running answer.
void send_in_background(Shell& shell, std::shared_ptr<runner::EngineSupervisor> supervisor, std::vector<Json> lines) {
  auto link = shell.main_thread_link();
  try {
    std::thread([link, shell = &shell, supervisor = std::move(supervisor), lines = std::move(lines)] {
      if (!supervisor->write_control_lines(lines)) emit_deploy_answer(link, shell, kDeployNotRunning, false);
    }).detach();
  } catch (const std::system_error&) {
    emit_deploy_answer(link, &shell, kDeployNotRunning, false);  // nothing was sent
  }
}

Json deploy_set_line(const std::string& folder_id, const std::optional<std::vector<std::string>>& command) {
  Json inner = Json::object();
  inner["folder_id"] = folder_id;
  inner["command"] = command ? Json(*command) : Json(nullptr);
  return Json{{"type", "set"}, {"deploy_command", std::move(inner)}};
}

const Json kStatusLine = Json{{"type", "status"}};

// On a blocking worker, which waits while the dialog shows on the main thread.
rt::Task<Result<Json>> pick_deploy_program(CommandInputs in) {
  Shell* shell = &in.shell();
  auto wait_for_choice = [shell] { return ask_file_dialog(*shell, "Choose the program that deploys", "/"); };
  auto path = co_await rt::run_blocking(std::move(wait_for_choice));
  if (!path) co_return std::unexpected(path.error());
  co_return *path ? Json(**path) : Json(nullptr);
}

}  // namespace

void add_deploy_commands(CommandHub& hub) {
  hub.add_async("deploy_command_pick_program", pick_deploy_program);
  hub.add("deploy_command_list", [](const CommandInputs& in) -> Result<Json> {
    if (auto ok = deploy_window_check(in); !ok) return std::unexpected(ok.error());
    std::optional<Json> folders, github;
    if (auto supervisor = in.state<runner::EngineSupervisor>()) {
      folders = supervisor->deploy_folders_snapshot();
      github = supervisor->github_sign_in_snapshot();
    }
    Json out = Json::object();
    out["ready"] = folders.has_value();
    out["folders"] = folders ? *folders : Json::array();
    out["github"] = github ? *github : Json(nullptr);
    return out;
  });
  hub.add("deploy_command_save", [](const CommandInputs& in) -> Result<Json> {
    auto supervisor = deploy_command_guard(in);
    if (!supervisor) return std::unexpected(supervisor.error());
    const std::string folder_id = in.text("folderId");
    if (auto ok = check_folder_id(folder_id); !ok) return std::unexpected(ok.error());
    auto command = deploy_command_line(in.text("program"), in.texts("arguments"));
    if (!command) return std::unexpected(command.error());
    // Variables and protected folders only go to a folder whose status lists its variables;
    // without a status there is none.
    send_in_background(in.shell(), *supervisor, {deploy_set_line(folder_id, *command), kStatusLine});
    return Json(nullptr);
  });
  hub.add("deploy_command_remove", [](const CommandInputs& in) -> Result<Json> {
    auto supervisor = deploy_command_guard(in);
    if (!supervisor) return std::unexpected(supervisor.error());
    const std::string folder_id = in.text("folderId");
    if (auto ok = check_folder_id(folder_id); !ok) return std::unexpected(ok.error());
    send_in_background(in.shell(), *supervisor, {deploy_set_line(folder_id, std::nullopt), kStatusLine});
    return Json(nullptr);
  });
  hub.add("deploy_command_github", [](const CommandInputs& in) -> Result<Json> {
    auto supervisor = deploy_command_guard(in);
    if (!supervisor) return std::unexpected(supervisor.error());
    const std::string action = in.text("action");
    if (action != "start" && action != "cancel" && action != "sign_out") return std::unexpected(kNotAllowedHere);
    send_in_background(in.shell(), *supervisor, {Json{{"type", "set"}, {"github_sign_in", action}}, kStatusLine});
    return Json(nullptr);
  });
  hub.add("deploy_command_github_page", [](const CommandInputs& in) -> Result<Json> {
    if (auto ok = deploy_window_check(in); !ok) return std::unexpected(ok.error());
    if (auto opened = in.shell().open_external(kGithubDevicePage); !opened) {
      log::warn(log::kApp, "deploy command: GitHub's page not opened: {}", opened.error());
      return std::unexpected("The browser could not be opened.");
    }
    return Json(nullptr);
  });
}

}  // namespace pellakin::desktop
