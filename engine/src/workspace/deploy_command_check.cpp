#include "engine/src/workspace/deploy_command_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/fs/file_info.hpp"
#include "engine/src/sandbox/deploy.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/workspace/deploy_jobs.hpp"

namespace pellakin::workspace {

namespace {

constexpr std::size_t deploy_max_parts = 32;
constexpr std::size_t deploy_max_part_bytes = 1000;
constexpr std::size_t deploy_max_variables = 32;
constexpr std::size_t deploy_max_name_bytes = 64;
constexpr std::size_t deploy_max_value_bytes = 4000;
constexpr std::size_t deploy_max_protect = 16;

constexpr const char* deploy_parts_count = "The deploy command needs a program and at most 31 arguments.";
constexpr const char* deploy_part_shape = "A part of the deploy command is too long or holds a line break.";
constexpr const char* deploy_program_relative = "The program must be given by its full path, starting with /.";
constexpr const char* deploy_program_missing = "No program that can be started is at that path.";
constexpr const char* deploy_program_in_reach =
    "The program, or a full path named in an argument, is where an assistant could change it (a project folder, a "
    "temporary or cache folder, directly in your home folder or at the top of the disk). Keep it in a folder of its "
    "own elsewhere.";
constexpr const char* deploy_too_many_variables = "At most 32 variables can be set for a deploy command.";
constexpr const char* deploy_variable_name_shape =
    "A variable's name may hold only letters, digits and _, and not start with a digit.";
constexpr const char* deploy_variable_refused =
    "PATH, HOME, SHELL and the variables that change which libraries a program loads (DYLD_\u2026, LD_\u2026, ENV, "
    "BASH_ENV, IFS) cannot be set for a deploy command.";
constexpr const char* deploy_variable_value_shape = "A variable's value is too long or holds a line break.";
constexpr const char* deploy_variable_in_reach =
    "A variable names a full path where an assistant could change things (a project folder, a temporary or cache "
    "folder, directly in your home folder or at the top of the disk). Keep it in a folder of its own elsewhere.";
constexpr const char* deploy_too_many_protect = "At most 16 extra protected folders can be set for a deploy command.";
constexpr const char* deploy_protect_relative = "A protected folder must be given by its full path, starting with /.";
constexpr const char* deploy_protect_shallow =
    "A protected folder cannot be directly in your home folder or at the top of the disk: assistants could no longer "
    "work at all.";
constexpr const char* deploy_protect_holds_work =
    "A protected folder cannot hold a project folder or the folders assistants work in.";
constexpr const char* deploy_file_unreadable =
    "The file of deploy commands on this computer (deploy.json) cannot be read as a list of folders. Nothing was "
    "changed: repair or delete the file first.";
constexpr const char* deploy_not_saved = "The deploy command could not be saved on this computer.";

bool has_nul_or_line_feed(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

bool starts_with_digit(std::string_view text) { return !text.empty() && text.front() >= '0' && text.front() <= '9'; }

bool valid_variable_name(std::string_view name) {
  if (name.empty() || name.size() > deploy_max_name_bytes || starts_with_digit(name)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> refuse(const char* sentence) { return std::string(sentence); }

// Every object's members in byte order of their names, at every level.
Json sorted_deploy_json(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_deploy_json(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> names;
  for (const auto& [name, member] : value.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  Json out = Json::object();
  for (const auto& name : names) out[name] = sorted_deploy_json(value.at(name));
  return out;
}

// A fresh "deploy.json.new" (a stale one goes first; never through a link), written, synced,
// then the change stamped around the rename over the file.
bool write_deploy_file(const std::string& path, const std::string& bytes, const std::string& folder) {
  std::string temp = path + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  bool good = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  good = good && ::fsync(fd) == 0;
  ::close(fd);
  if (!good) {
    ::unlink(temp.c_str());
    return false;
  }
  stamp_deploy_change(folder);
  bool renamed = ::rename(temp.c_str(), path.c_str()) == 0;
  stamp_deploy_change(folder);
  return renamed;
}

}  // namespace

std::optional<std::string> deploy_command_refusal(const std::string& data_dir,
                                                  const std::vector<std::string>& work_folders,
                                                  const DeployCommandInput& input) {
  if (!input.command) return std::nullopt;
  const auto& parts = *input.command;
  if (parts.empty() || parts.size() > deploy_max_parts) return refuse(deploy_parts_count);
  for (const auto& part : parts)
    if (part.size() > deploy_max_part_bytes || has_nul_or_line_feed(part)) return refuse(deploy_part_shape);
  if (!parts.front().starts_with('/')) return refuse(deploy_program_relative);
  if (!fs::tool_file_executable(parts.front())) return refuse(deploy_program_missing);
  // Nothing is exempt for the command: a program in the cache folder would be one a run wrote.
  if (sandbox::deploy_paths_unsafe(parts, {}, work_folders, std::nullopt, "/dev/null/none"))
    return refuse(deploy_program_in_reach);

  if (input.variables) {
    if (input.variables->size() > deploy_max_variables) return refuse(deploy_too_many_variables);
    std::vector<std::string> values;
    for (const auto& variable : *input.variables) {
      if (!valid_variable_name(variable.name)) return refuse(deploy_variable_name_shape);
      if (sandbox::deploy_env_name_forbidden(variable.name)) return refuse(deploy_variable_refused);
      if (variable.value) {
        if (variable.value->size() > deploy_max_value_bytes || has_nul_or_line_feed(*variable.value))
          return refuse(deploy_variable_value_shape);
        values.push_back(*variable.value);
      }
    }
    if (sandbox::deploy_paths_unsafe({}, values, work_folders, std::nullopt, sandbox::deploy_cache_folder(data_dir)))
      return refuse(deploy_variable_in_reach);
  }

  if (input.protect) {
    if (input.protect->size() > deploy_max_protect) return refuse(deploy_too_many_protect);
    for (const auto& folder : *input.protect) {
      if (folder.empty() || folder.size() > deploy_max_part_bytes || has_nul_or_line_feed(folder) ||
          !folder.starts_with('/'))
        return refuse(deploy_protect_relative);
      std::string resolved = sandbox::canonicalize_lenient(folder);
      if (sandbox::path_components(resolved).size() < 4) return refuse(deploy_protect_shallow);
      for (const auto& work : work_folders)
        if (sandbox::path_within(work, resolved)) return refuse(deploy_protect_holds_work);
    }
  }
  return std::nullopt;
}

std::optional<std::string> write_deploy_command(const std::string& data_dir, const std::string& folder,
                                                const DeployCommandInput& input) {
  const std::string path = sandbox::join_path(data_dir, "deploy.json");
  Json file = Json::object();
  auto existing = fs::read_file_if_exists(path);
  if (!existing) return std::string(deploy_file_unreadable);
  if (*existing) {
    auto parsed = json::parse(**existing);
    if (!parsed || !parsed->is_object()) return std::string(deploy_file_unreadable);
    file = std::move(*parsed);
  }
  const std::string canonical = sandbox::canonicalize_lenient(folder);
  // The folder's members, whatever spelling of its path the file used; the first object among
  // them is the entry (later matches stay).
  std::vector<std::string> matches;
  for (const auto& [name, value] : file.items())
    if (sandbox::same_path(sandbox::canonicalize_lenient(name), canonical)) matches.push_back(name);
  std::sort(matches.begin(), matches.end());
  std::optional<Json> previous;
  for (const auto& name : matches) {
    Json value = file.at(name);
    file.erase(name);
    if (value.is_object()) {
      previous = std::move(value);
      break;
    }
  }
  if (input.command) {
    Json entry = previous.value_or(Json::object());
    entry["command"] = Json(*input.command);
    if (input.variables) {
      Json old_env = entry.contains("env") && entry["env"].is_object() ? entry["env"] : Json::object();
      Json env = Json::object();
      for (const auto& variable : *input.variables) {
        if (variable.value) {
          env[variable.name] = *variable.value;
        } else if (old_env.contains(variable.name) && old_env[variable.name].is_string()) {
          env[variable.name] = old_env[variable.name];
        }
      }
      entry["env"] = std::move(env);
    }
    if (input.protect) entry["protect"] = Json(*input.protect);
    file[canonical] = std::move(entry);
  } else if (matches.empty()) {
    return std::nullopt;
  }
  if (!write_deploy_file(path, json::write_pretty(sorted_deploy_json(file)) + "\n", canonical))
    return std::string(deploy_not_saved);
  return std::nullopt;
}

}  // namespace pellakin::workspace
