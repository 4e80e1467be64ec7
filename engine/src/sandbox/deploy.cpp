#include "engine/src/sandbox/deploy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/stable_sort.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {

namespace {

bool starts_with_slash(std::string_view s) { return !s.empty() && s.front() == '/'; }

std::optional<DeployConfig> read_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto command = value.find("command");
  if (command == value.end() || !command->is_array() || command->empty()) return std::nullopt;
  DeployConfig config;
  for (const auto& part : *command) {
    if (!part.is_string()) return std::nullopt;
    config.command.push_back(part.get<std::string>());
  }
  if (!starts_with_slash(config.command.front())) return std::nullopt;

  if (auto env = value.find("env"); env != value.end()) config.env = json_string_pairs(*env);
  if (auto protect = value.find("protect"); protect != value.end() && protect->is_array()) {
    for (const auto& p : *protect) {
      if (auto path = json_absolute_path(p)) config.protect.push_back(std::move(*path));
    }
  }
  return config;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// White space and the five characters that end a path embedded in a value.
bool is_separator(char32_t c) {
  return text::is_unicode_space(c) || (c >= 9 && c <= 13) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '=';
}

void add_protect_path(const std::string& excluded, std::vector<std::string>& list, std::string_view text) {
  if (!starts_with_slash(text)) return;
  std::string t(text);
  std::string canonical = canonicalize_lenient(t);
  if (path_within(canonical, excluded)) return;
  list.push_back(t);
  list.push_back(canonical);
}

// Adds only paths the list does not hold yet: a command part's embedded paths often repeat what
// its whole text or its "=" value already offered.
void add_new_protect_path(const std::string& excluded, std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  add_protect_path(excluded, list, text);
}

void scan_piece(const std::string& excluded, std::vector<std::string>& list, std::string_view piece, std::size_t start,
                bool inside, bool only_new = false) {
  auto add = only_new ? add_new_protect_path : add_protect_path;
  std::size_t pos = start;
  while (pos < piece.size()) {
    std::size_t here = pos;
    char32_t c = text::next_code_point(piece, pos);
    if (is_separator(c)) {
      inside = false;
    } else if (c == '/' && !inside) {
      auto rest = piece.substr(here);
      add(excluded, list, rest);
      if (!path_within(canonicalize_lenient(std::string(rest)), excluded)) {
        std::size_t end = here;
        while (end < piece.size()) {
          std::size_t next = end;
          if (is_separator(text::next_code_point(piece, next))) break;
          end = next;
        }
        add(excluded, list, piece.substr(here, end - here));
      }
      inside = true;
    }
  }
}

}  // namespace

std::map<std::string, DeployConfig> read_deploy_commands_file(const std::string& data_dir) {
  std::map<std::string, DeployConfig> out;
  auto text = fs::read_file(join_path(data_dir, "deploy.json"));
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  std::vector<std::string> names;
  for (const auto& [name, value] : parsed->items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto config = read_entry((*parsed)[name]);
    if (!config) continue;
    out[canonicalize_lenient(name)] = std::move(*config);
  }
  return out;
}

std::string deploy_cache_folder(const std::string& data_dir) {
  return canonicalize_lenient(join_path(data_dir, "deploy-cache"));
}

std::optional<std::string> json_absolute_path(const Json& value) {
  if (!value.is_string() || !starts_with_slash(value.get_ref<const std::string&>())) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::pair<std::string, std::string>> json_string_pair(std::string_view name, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(name), value.get<std::string>());
}

std::vector<std::pair<std::string, std::string>> json_string_pairs(const Json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) return out;
  for (const auto& [name, v] : object.items()) {
    if (auto pair = json_string_pair(name, v)) out.push_back(std::move(*pair));
  }
  stable_sort_by(out, [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::string> resolve_protect_paths(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env_values,
                                               const std::string& excluded) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    add_protect_path(excluded, list, args[i]);
    if (i == 0) continue;
    if (auto eq = args[i].find('='); eq != std::string::npos)
      add_protect_path(excluded, list, std::string_view(args[i]).substr(eq + 1));
    // A path inside an argument ("cd /srv/app && ...", "-C/srv/app") reaches as far as a whole one.
    scan_piece(excluded, list, args[i], 0, starts_with_slash(args[i]), true);
  }
  for (const auto& value : env_values) {
    std::size_t begin = 0;
    while (true) {
      auto colon = value.find(':', begin);
      std::string_view piece =
          std::string_view(value).substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
      if (starts_with_slash(piece)) {
        add_protect_path(excluded, list, piece);
        std::string p(piece);
        if (!exists(p)) {
          if (path_within(canonicalize_lenient(p), excluded) && piece.starts_with(excluded)) {
            scan_piece(excluded, list, piece, excluded.size(), true);
          } else {
            scan_piece(excluded, list, piece, 0, false);
          }
        }
      } else {
        scan_piece(excluded, list, piece, 0, false);
      }
      if (colon == std::string::npos) break;
      begin = colon + 1;
    }
  }
  return list;
}

std::optional<std::string> find_on_engine_path(std::string_view program, std::string_view engine_path) {
  return process::find_executable(program, engine_path);
}

std::vector<std::string> deploy_protected_paths(const std::string& data_dir) {
  auto commands = read_deploy_commands_file(data_dir);
  std::string cache = deploy_cache_folder(data_dir);
  std::vector<std::string> candidates;
  for (const auto& [folder, config] : commands) {
    std::vector<std::string> values;
    for (const auto& [name, value] : config.env) values.push_back(value);
    for (const auto& p : resolve_protect_paths(config.command, values, cache)) {
      if (auto c = canonicalize_or_parent(p)) candidates.push_back(*c);
    }
    for (const auto& p : config.protect) candidates.push_back(canonicalize_lenient(p));
  }
  static const char* const kSystemFolders[] = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/libexec"};
  std::vector<std::string> out;
  for (const auto& p : candidates) {
    if (!starts_with_slash(p) || path_components(p).size() < 4) continue;
    if (std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders),
                    [&](const char* f) { return path_within(p, f); }))
      continue;
    if (std::any_of(out.begin(), out.end(), [&](const std::string& t) { return same_path(t, p); })) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace pellakin::sandbox
