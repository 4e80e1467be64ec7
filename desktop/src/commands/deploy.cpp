// The deploy-command window's commands: the project folders, saving and removing a folder's
// deploy command and the GitHub sign-in steps. Changes go to the engine as control lines on a
// thread of their own; its verdict comes back to the window as "deploy-command-answer".
#include "desktop/src/commands/bodies.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include "base/rt/runtime.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/app/deploy_results.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/window/native_dialogs.hpp"
#include "desktop/src/runner/engine_protocol.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/tray/tray_actions.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kDeploySupervisorLog = "corvessa_desktop_lib::runner::supervisor";
constexpr const char* kNotAllowedHere = "Not allowed here.";
constexpr const char* kAssistantAtTheControls =
    "An assistant is using this computer right now. A deploy command can be changed only when no assistant controls "
    "the computer: stop it or wait until it has finished, then try again.";
constexpr const char* kTooLong = "The command is too long: at most 31 arguments of 1000 characters, one per line.";
constexpr const char* kGithubDevicePage = "https://github.com/login/device";
// The engine drops a longer input line without a word.
constexpr std::size_t kMostLineBytes = 65536;
constexpr std::size_t kMostVariables = 64;
constexpr std::size_t kMostProtected = 32;

Status deploy_window_check(const CommandInputs& in) {
  if (in.window() != kDeployWindowLabel) return std::unexpected(kNotAllowedHere);
  return {};
}

Result<std::shared_ptr<runner::EngineSupervisor>> deploy_command_guard(const CommandInputs& in) {
  if (auto ok = deploy_window_check(in); !ok) return std::unexpected(ok.error());
  auto supervisor = in.state<runner::EngineSupervisor>();
  if (supervisor && supervisor->assistant_using_mac()) return std::unexpected(kAssistantAtTheControls);
  if (!supervisor) return std::unexpected(agents_not_running_text(in.shell(), "save again"));
  return supervisor;
}

Status check_folder_id(const std::string& id) {
  const bool ok = !id.empty() && id.size() <= 64 &&
                  std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  if (!ok) return std::unexpected(kNotAllowedHere);
  return {};
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// The program first, then every argument that is not blank, kept as written.
Result<std::vector<std::string>> deploy_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> command{std::string(text::trim(program))};
  if (command[0].empty() || command[0][0] != '/')
    return std::unexpected("The program must be given by its full path, starting with /.");
  for (const auto& a : args)
    if (!text::trim(a).empty()) command.push_back(a);
  const bool too_long = command.size() > 32 || std::any_of(command.begin(), command.end(), [](const std::string& item) {
                          return code_points(item) > 1000 || item.find('\n') != std::string::npos ||
                                 item.find('\0') != std::string::npos;
                        });
  if (too_long) return std::unexpected(kTooLong);
  return command;
}

struct DeployExtras {
  Json env = Json::object();
  Json protect = Json::array();
};

// Blank names dropped, at most 64 kept; a later entry of a name wins; an empty value is none
// (the engine keeps the value it holds).
Result<Json> keep_variables(const Json& given) {
  Json env = Json::object();
  if (given.is_null()) return env;
  if (!given.is_array()) return std::unexpected(json::invalid_type(given, "a sequence"));
  std::map<std::string, Json> kept;
  std::size_t count = 0;
  for (const auto& v : given) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct Variable"));
    auto name = v.find("name");
    auto value = v.find("value");
    if (name == v.end() || !name->is_string()) return std::unexpected("missing field `name`");
    if (value != v.end() && !value->is_string() && !value->is_null())
      return std::unexpected(json::invalid_type(*value, "a string or null"));
    if (count == kMostVariables) continue;
    const std::string trimmed(text::trim(name->get_ref<const std::string&>()));
    if (trimmed.empty()) continue;
    ++count;
    const bool empty = value == v.end() || value->is_null() || value->get_ref<const std::string&>().empty();
    kept[trimmed] = empty ? Json(nullptr) : *value;
  }
  for (auto& [name, value] : kept) env[name] = std::move(value);
  return env;
}

Result<Json> keep_protected_folders(const Json& given) {
  Json kept = Json::array();
  if (given.is_null()) return kept;
  if (!given.is_array()) return std::unexpected(json::invalid_type(given, "a sequence of strings"));
  for (const auto& item : given) {
    if (!item.is_string()) return std::unexpected(json::invalid_type(item, "a string"));
    std::string trimmed(text::trim(item.get_ref<const std::string&>()));
    if (!trimmed.empty() && kept.size() < kMostProtected) kept.push_back(std::move(trimmed));
  }
  return kept;
}

// The engine's last status lists this folder with its stored variables (an empty list counts).
bool folder_takes_extras(runner::EngineSupervisor& supervisor, const std::string& folder_id) {
  bool takes = false;
  supervisor.with_status([&](runner::SupervisorStatus& s) {
    if (!s.engine || !s.engine->dev_folders) return;
    for (const auto& f : *s.engine->dev_folders)
      if (f.id == folder_id) takes = f.deploy_env.has_value();
  });
  return takes;
}

std::string deploy_set_line(const std::string& folder_id, const std::optional<std::vector<std::string>>& command,
                            const std::optional<DeployExtras>& extras) {
  Json inner = Json::object();
  inner["command"] = command ? Json(*command) : Json(nullptr);
  if (extras) inner["env"] = extras->env;
  inner["folder_id"] = folder_id;
  if (extras) inner["protect"] = extras->protect;
  Json line = Json::object();
  line["deploy_command"] = std::move(inner);
  line["type"] = "set";
  return json::write_sorted(line) + "\n";
}

// Lines and arguments are never logged: variable values are secrets.
bool send_deploy_command(runner::EngineSupervisor& supervisor, const std::string& line, bool removing) {
  const bool sent = supervisor.send_set_line(line, runner::SetKind::DeployCommand);
  log::info(kDeploySupervisorLog, "engine: deploy command {} (sent: {})", removing ? "removed" : "set", sent);
  return sent;
}

// Main thread.
void not_running_answer(const std::shared_ptr<MainThreadLink>& link, Shell& shell) {
  emit_deploy_answer(link, shell, false, agents_not_running_text(shell, "save again"));
}

// On a thread of its own, so that a command never waits on the engine's pipe; a failure to
// send becomes the not-running answer.
template <class Send>
void send_in_background(Shell& shell, Send send) {
  auto link = shell.main_thread_link();
  Shell* target = &shell;
  try {
    std::thread([link, target, send = std::move(send)] {
      // The words read the shell's state: made on the main thread.
      if (!send()) (void)link->post([link, target] { not_running_answer(link, *target); });
    }).detach();
  } catch (const std::system_error&) {
    not_running_answer(link, shell);  // nothing was sent
  }
}

Json folder_entry_json(const runner::DevFolderEntry& f) {
  Json entry = Json::object();
  entry["id"] = f.id;
  entry["name"] = f.name.value_or("");
  entry["path"] = f.path.value_or("");
  entry["command"] = f.deploy_command ? Json(*f.deploy_command) : Json(nullptr);
  entry["env"] = f.deploy_env ? Json(*f.deploy_env) : Json(nullptr);
  entry["protect"] = Json(f.deploy_protect);
  return entry;
}

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json github_json(const runner::GithubSignIn& g) {
  Json entry = Json::object();
  entry["available"] = g.available;
  entry["signed_in"] = g.signed_in;
  entry["user"] = optional_text_json(g.user);
  entry["code"] = optional_text_json(g.code);
  entry["error"] = optional_text_json(g.error);
  return entry;
}

// The engine's device-login address when it is GitHub's own, else the well-known one.
std::string github_device_page(const std::optional<std::string>& named) {
  if (!named || !named->starts_with("https://")) return kGithubDevicePage;
  std::string_view rest = std::string_view(*named).substr(8);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (host != "github.com") return kGithubDevicePage;
  return *named;
}

}  // namespace

// On a blocking worker, which waits while the dialog shows on the main thread.
rt::Task<Result<Json>> deploy_command_pick_program_command(CommandInputs in) {
  if (auto ok = deploy_window_check(in); !ok) co_return std::unexpected(ok.error());
  Shell* shell = &in.shell();
  auto wait_for_choice = [shell] { return ask_file_dialog(*shell, "Choose the program that deploys", "/"); };
  auto path = co_await rt::run_blocking(std::move(wait_for_choice));
  if (!path) co_return std::unexpected("The file dialog could not be opened.");
  co_return *path ? Json(**path) : Json(nullptr);
}

Result<Json> deploy_command_list_command(const CommandInputs& in) {
  if (auto ok = deploy_window_check(in); !ok) return std::unexpected(ok.error());
  Json out = Json::object();
  out["ready"] = false;
  out["folders"] = Json::array();
  out["github"] = nullptr;
  if (auto supervisor = in.state<runner::EngineSupervisor>()) {
    supervisor->with_status([&](runner::SupervisorStatus& s) {
      if (!s.engine) return;
      if (s.engine->dev_folders) {
        out["ready"] = true;
        for (const auto& f : *s.engine->dev_folders) out["folders"].push_back(folder_entry_json(f));
      }
      if (s.engine->github_sign_in) out["github"] = github_json(*s.engine->github_sign_in);
    });
  }
  return out;
}

Result<Json> deploy_command_save_command(const CommandInputs& in) {
  auto supervisor = deploy_command_guard(in);
  if (!supervisor) return std::unexpected(supervisor.error());
  const std::string folder_id = in.text("folderId");
  if (auto ok = check_folder_id(folder_id); !ok) return std::unexpected(ok.error());
  auto command = deploy_command_line(in.text("program"), in.texts("arguments"));
  if (!command) return std::unexpected(command.error());
  auto env = keep_variables(in.value("variables"));
  if (!env) return std::unexpected(fmt::format("invalid args `variables` for command `deploy_command_save`: {}", env.error()));
  auto protect = keep_protected_folders(in.value("protect"));
  if (!protect) return std::unexpected(fmt::format("invalid args `protect` for command `deploy_command_save`: {}", protect.error()));
  // Variables and protected folders go only to a folder whose status lists its variables.
  std::optional<DeployExtras> extras;
  const bool given = !in.value("variables").is_null() || !in.value("protect").is_null();
  if (given && folder_takes_extras(**supervisor, folder_id)) extras = DeployExtras{std::move(*env), std::move(*protect)};
  std::string line = deploy_set_line(folder_id, *command, extras);
  if (line.size() > kMostLineBytes) return std::unexpected(kTooLong);
  send_in_background(in.shell(), [supervisor = *supervisor, line = std::move(line)] {
    return send_deploy_command(*supervisor, line, false);
  });
  return Json(nullptr);
}

Result<Json> deploy_command_remove_command(const CommandInputs& in) {
  auto supervisor = deploy_command_guard(in);
  if (!supervisor) return std::unexpected(supervisor.error());
  const std::string folder_id = in.text("folderId");
  if (auto ok = check_folder_id(folder_id); !ok) return std::unexpected(ok.error());
  send_in_background(in.shell(), [supervisor = *supervisor, line = deploy_set_line(folder_id, std::nullopt, std::nullopt)] {
    return send_deploy_command(*supervisor, line, true);
  });
  return Json(nullptr);
}

Result<Json> deploy_command_github_command(const CommandInputs& in) {
  auto supervisor = deploy_command_guard(in);
  if (!supervisor) return std::unexpected(supervisor.error());
  const std::string action = in.text("action");
  if (action != "start" && action != "cancel" && action != "sign_out") return std::unexpected(kNotAllowedHere);
  Json line = Json::object();
  line["github_sign_in"] = action;
  line["type"] = "set";
  send_in_background(in.shell(), [supervisor = *supervisor, line = json::write_sorted(line) + "\n"] {
    return supervisor->send_set_line(line, runner::SetKind::GithubSignIn);
  });
  return Json(nullptr);
}

Result<Json> deploy_command_github_page_command(const CommandInputs& in) {
  if (auto ok = deploy_window_check(in); !ok) return std::unexpected(ok.error());
  std::optional<std::string> named;
  if (auto supervisor = in.state<runner::EngineSupervisor>())
    supervisor->with_status([&](runner::SupervisorStatus& s) {
      if (s.engine && s.engine->github_sign_in) named = s.engine->github_sign_in->url;
    });
  if (auto opened = in.shell().open_external(github_device_page(named)); !opened) {
    log::warn(log::kApp, "deploy command: GitHub's page not opened: {}", opened.error());
    return std::unexpected("The browser could not be opened.");
  }
  return Json(nullptr);
}

}  // namespace pellakin::desktop
