#include "engine/src/coding_git/git_config_pins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/process/lookup.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/lfs_endpoint.hpp"
#include "engine/src/coding_git/lfs_store.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::coding_git {

std::vector<GitConfigEntry> git_config_entries(std::string_view z_output) {
  std::vector<GitConfigEntry> entries;
  std::size_t pos = 0;
  while (true) {
    std::size_t scope_end = z_output.find('\0', pos);
    if (scope_end == std::string_view::npos) break;
    std::size_t entry_end = z_output.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) break;
    std::string_view entry = z_output.substr(scope_end + 1, entry_end - scope_end - 1);
    std::size_t nl = entry.find('\n');
    entries.push_back({z_output.substr(pos, scope_end - pos), entry.substr(0, nl),
                       nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1)});
    pos = entry_end + 1;
  }
  return entries;
}

namespace {

bool repository_scope(std::string_view scope) { return scope == "worktree" || scope == "local"; }

// The settings that steer where and how git connects over HTTP (in their general and
// `http.<url>.` forms, and a remote's proxy): a repository's value gives way to the user's own,
// so a credential goes only where the user's settings lead. Lists are emptied, then refilled
// with the user's values; single values fall back to git's default. A certificate file the
// repository names stays only where the user names none and git has no default to fall back to.
struct HttpPin {
  std::string_view name;
  std::optional<std::string_view> fallback;  // none: kept when the user names none
  bool list = false;
};
constexpr HttpPin http_pins[] = {
    {"sslverify", "true"},    {"curloptresolve", "", true}, {"extraheader", "", true}, {"cookiefile", ""},
    {"savecookies", "false"}, {"proxy", ""},                {"proxyauthmethod", "anyauth"},
    {"sslcainfo", {}},        {"sslcapath", {}},            {"sslcert", {}},         {"sslkey", {}},
};

const HttpPin* http_pin_of(std::string_view key) {
  bool remote_proxy = key.starts_with("remote.") && key.ends_with(".proxy");
  if (!remote_proxy && !key.starts_with("http.")) return nullptr;
  std::string_view name = key.substr(key.rfind('.') + 1);
  for (const auto& pin : http_pins)
    if (pin.name == name) return &pin;
  return nullptr;
}

bool credential_helper_key(std::string_view key) {
  return key.starts_with("credential.") && key.ends_with(".helper");
}

}  // namespace

std::vector<std::string> filter_options_from_config(std::string_view z_output,
                                                    const std::function<bool(std::string_view)>& users_command,
                                                    bool own_scopes_off) {
  // Each driver with its commands; a driver any command of which is not the user's goes off whole.
  std::map<std::string, bool, std::less<>> drivers;  // name -> whether it runs
  for (const auto& e : git_config_entries(z_output)) {
    std::string_view key = e.key;
    if (key.size() < 7 || !key.starts_with("filter.")) continue;
    std::string_view rest = key.substr(7);
    auto last_dot = rest.rfind('.');
    if (last_dot == std::string_view::npos) continue;
    auto it = drivers.emplace(std::string(rest.substr(0, last_dot)), bool(users_command)).first;
    std::string_view setting = rest.substr(last_dot + 1);
    bool command = setting == "clean" || setting == "smudge" || setting == "process";
    if (it->second && command && !users_command(e.value)) it->second = false;
    if (own_scopes_off && repository_scope(e.scope)) it->second = false;
  }
  std::vector<std::string> options;
  for (const auto& [name, runs] : drivers) {
    if (runs) continue;
    for (const char* setting : {"clean=", "smudge=", "process=", "required=false"}) {
      options.push_back("-c");
      options.push_back("filter." + name + "." + setting);
    }
  }
  return options;
}

std::vector<std::string> program_options_from_config(std::string_view z_output) {
  const std::vector<GitConfigEntry> entries = git_config_entries(z_output);
  // The user's own value of a key: the last one of a scope the repository cannot write.
  auto users = [&](std::string_view key) -> std::optional<std::string_view> {
    std::optional<std::string_view> value;
    for (const auto& e : entries)
      if (!repository_scope(e.scope) && e.key == key) value = e.value;
    return value;
  };
  std::vector<std::string> options;
  auto pin = [&](std::string_view key, std::string_view value) {
    options.push_back("-c");
    options.push_back(fmt::format("{}={}", key, value));
  };
  std::set<std::string, std::less<>> pinned;
  bool helpers = false;
  for (const auto& e : entries) {
    if (!repository_scope(e.scope)) continue;
    if (credential_helper_key(e.key)) helpers = true;
    for (const auto& [key, fallback] : pinned_programs) {
      if (e.key == key && pinned.emplace(key).second) pin(key, users(key).value_or(fallback));
    }
    if (e.key.starts_with("merge.") && e.key.ends_with(".driver") && pinned.emplace(e.key).second)
      pin(e.key, users(e.key).value_or("false"));
    if (const HttpPin* http = http_pin_of(e.key); http && pinned.emplace(e.key).second) {
      if (http->list) {
        pin(e.key, "");
        for (const auto& u : entries)
          if (!repository_scope(u.scope) && u.key == e.key) pin(e.key, u.value);
      } else if (auto value = users(e.key)) {
        pin(e.key, *value);
      } else if (http->fallback) {
        pin(e.key, *http->fallback);
      }
    }
  }
  // An empty helper empties the list; the user's own helpers come back after it, in order.
  if (helpers) {
    pin("credential.helper", "");
    for (const auto& e : entries)
      if (!repository_scope(e.scope) && credential_helper_key(e.key)) pin(e.key, e.value);
  }
  return options;
}

rt::Task<std::optional<std::vector<std::string>>> git_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline, LfsStoreLook look) {
  auto limit = [&] { return deadline ? git_time_left(*deadline, git_query_limit) : git_query_limit; };
  // Outside a repository git still answers from the user's own configuration.
  process::Command probe = git_read_command(folder, {}, {"rev-parse", "--git-dir"});
  auto inside = co_await process::command_output(std::move(probe), limit());
  if (!inside || !inside->success()) co_return std::nullopt;
  auto reading = repository_filter_config(std::move(folder), deadline, look);
  co_return co_await std::move(reading);
}

bool filter_command_is_users(std::string_view command, const std::string& work_tree, const std::string& search_path,
                             const std::function<bool(const std::string&)>& run_may_change) {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  bool program = true;
  std::size_t pos = 0;
  while (pos < command.size()) {
    while (pos < command.size() && (command[pos] == ' ' || command[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
    std::string word(command.substr(pos, end - pos));
    pos = end;
    std::erase_if(word, [](char c) { return c == '"' || c == '\''; });
    if (word.empty()) continue;
    const bool first = std::exchange(program, false);
    if (word.find('/') == std::string::npos) {
      // A bare word is an argument (git-lfs's `clean`, git-crypt's `smudge`), whatever the work
      // tree holds of that name; only the program is looked for, where git looks: the search path.
      if (!first) continue;
      auto found = process::find_executable(word, search_path);
      if (found && run_may_change(fs::path(*found).lexically_normal().string())) return false;
      continue;
    }
    // git starts a filter at the top of the work tree: a relative path is a file there.
    fs::path path = word.starts_with("~/") && home ? fs::path(home) / word.substr(2) : fs::path(work_tree) / word;
    if (run_may_change(path.lexically_normal().string())) return false;
  }
  return true;
}

RunChangeable::RunChangeable() : places_(sandbox::writable_temp_folders()) {
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    for (auto& folder : sandbox::home_tool_folders(home)) places_.push_back(std::move(folder));
}

bool RunChangeable::operator()(const std::string& path) const {
  if (git_runs_confined(path)) return true;
  const std::string canonical = sandbox::canonicalize_lenient(path);
  return std::any_of(places_.begin(), places_.end(),
                     [&](const std::string& place) { return sandbox::path_within(canonical, place); });
}

bool run_may_change(const std::string& path) { return RunChangeable()(path); }

namespace {

// Whether a filter driver of the configuration runs git-lfs.
bool runs_git_lfs(std::string_view z_output) {
  for (const auto& e : git_config_entries(z_output))
    if (e.key.starts_with("filter.") && e.value.find("git-lfs") != std::string_view::npos) return true;
  return false;
}

// Whether a driver of the configuration that runs git-lfs is left on by `options`
// (filter_options_from_config's, which empty the clean command of each driver they turn off).
bool git_lfs_left_on(std::string_view z_output, const std::vector<std::string>& options) {
  for (const auto& e : git_config_entries(z_output)) {
    if (!e.key.starts_with("filter.") || e.value.find("git-lfs") == std::string_view::npos) continue;
    const std::string_view driver = e.key.substr(0, e.key.rfind('.'));
    const std::string off = std::string(driver) + ".clean=";
    if (std::find(options.begin(), options.end(), off) == options.end()) return true;
  }
  return false;
}

}  // namespace

rt::Task<std::optional<std::vector<std::string>>> repository_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline, LfsStoreLook look) {
  auto limit = [&] { return deadline ? git_time_left(*deadline, git_query_limit) : git_query_limit; };
  process::Command command =
      git_read_command(folder, {}, {"config", "-z", "--show-scope", "--get-regexp", std::string(pinned_config_keys)});
  auto output = co_await process::command_output(std::move(command), limit());
  if (!output || !output->code) co_return std::nullopt;
  if (*output->code == 1) co_return std::vector<std::string>{};
  if (*output->code != 0) co_return std::nullopt;
  // The user's filters run in the user's own repository (recorded when the folder was chosen,
  // or one lying where no run may write), unless a program they name lies where a run may change
  // it; in a run's repository none does, whatever scope defines it, since the run's attributes
  // choose the driver and its configuration steers what the driver runs.
  const auto checkout = users_checkout(folder);
  std::optional<RunChangeable> found;
  auto changeable = [&](const std::string& path) { return (found ? *found : found.emplace())(path); };
  std::optional<std::string> users_work_tree;
  if (checkout || !changeable(folder)) users_work_tree = checkout ? checkout->work_tree : folder;
  std::vector<std::string> options = pinned_config_options(output->out, users_work_tree);
  // A link a run left in git-lfs's store would take the user's git-lfs through it: no read runs
  // git-lfs then (a press refuses instead, check_lfs_store). Looked for only where git-lfs would
  // run: the walk costs as much as the store holds.
  if (look == LfsStoreLook::reader && users_work_tree && git_lfs_left_on(output->out, options)) {
    const std::string git_folder = checkout ? checkout->common_dir : (std::filesystem::path(folder) / ".git").string();
    if (changeable(git_folder) && lfs_store_link(git_folder)) {
      auto lfs_off = filter_options_from_config(
          output->out, [](std::string_view command) { return command.find("git-lfs") == std::string_view::npos; });
      for (auto& option : lfs_off) options.push_back(std::move(option));
      co_return options;
    }
  }
  // Where the user's git-lfs runs, the objects a smudge fetches come from the user's LFS address,
  // not from one a tracked `.lfsconfig` names.
  if (users_work_tree && runs_git_lfs(output->out)) {
    const std::string top = checkout ? checkout->work_tree : folder;
    const auto branch = checkout ? checked_out_branch(checkout->git_dir) : std::nullopt;
    for (auto& option : lfs_download_options(output->out, branch, top)) options.push_back(std::move(option));
    // Nor does a tracked `.lfsconfig` start extensions of its own.
    auto extensions = co_await lfsconfig_extension_pins(top, output->out, limit());
    for (auto& option : extensions) options.push_back(std::move(option));
  }
  co_return options;
}

std::vector<std::string> pinned_config_options(std::string_view z_output, const std::optional<std::string>& users_work_tree,
                                               bool own_scopes_off) {
  std::function<bool(std::string_view)> users;
  if (users_work_tree)
    // The search path and the places a run may write, found at the first filter command.
    users = [work_tree = *users_work_tree, found = std::make_shared<std::optional<std::pair<std::string, RunChangeable>>>()](
                std::string_view command) {
      if (!*found) found->emplace(engine_search_path(), RunChangeable());
      const auto& [search_path, changeable] = **found;
      return filter_command_is_users(command, work_tree, search_path,
                                     [&](const std::string& path) { return changeable(path); });
    };
  std::vector<std::string> options = filter_options_from_config(z_output, users, own_scopes_off);
  for (auto& option : program_options_from_config(z_output)) options.push_back(std::move(option));
  return options;
}

}  // namespace pellakin::coding_git
