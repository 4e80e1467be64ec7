#include "engine/src/sandbox/deploy_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/text/utf8.hpp"
#include "engine/src/sandbox/deploy.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {

namespace {

constexpr std::array<std::string_view, 20> forbidden_deploy_names = {
    "PATH",     "HOME",       "ENV",     "BASH_ENV",  "SHELL",      "IFS",       "CDPATH",
    "GLOBIGNORE", "SHELLOPTS", "BASHOPTS", "PS4",     "PROMPT_COMMAND", "ZDOTDIR", "NODE_PATH",
    "CLASSPATH", "GCONV_PATH", "TMPDIR",  "EDITOR",    "VISUAL",     "PAGER"};
constexpr std::array<std::string_view, 15> forbidden_deploy_prefixes = {
    "DYLD_", "LD_",  "BASH_FUNC_", "PYTHON", "PERL",        "RUBY",  "GEM_", "BUNDLE_",
    "GIT_",  "SSH_", "SSL_CERT_",  "NPM_CONFIG_", "JAVA_", "_JAVA_", "JDK_"};
constexpr std::array<std::string_view, 5> system_program_folders = {"/bin", "/usr/bin", "/sbin", "/usr/sbin",
                                                                    "/usr/libexec"};

bool in_system_program_folder(std::string_view path) {
  return std::any_of(system_program_folders.begin(), system_program_folders.end(),
                     [&](std::string_view f) { return path_within(path, f); });
}

bool within_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_within(path, f); });
}

}  // namespace

bool deploy_env_name_forbidden(std::string_view name) {
  std::string upper = text::ascii_upper(name);
  if (std::find(forbidden_deploy_names.begin(), forbidden_deploy_names.end(), upper) != forbidden_deploy_names.end())
    return true;
  for (auto prefix : forbidden_deploy_prefixes)
    if (std::string_view(upper).starts_with(prefix)) return true;
  return std::string_view(upper).ends_with("_OPTIONS") || std::string_view(upper).ends_with("OPTS");
}

bool deploy_paths_unsafe(const std::vector<std::string>& command, const std::vector<std::string>& env_values,
                         const std::vector<std::string>& run_places,
                         const std::optional<std::vector<std::string>>& allowed_roots, const std::string& cache) {
  for (const auto& candidate : resolve_protect_paths(command, env_values, cache)) {
    if (within_any(candidate, run_places)) return true;
    if (in_system_program_folder(candidate)) continue;
    auto folder = canonicalize_or_parent(candidate);
    if (!folder || path_components(*folder).size() < 4) return true;
    if (allowed_roots && !within_any(*folder, *allowed_roots)) return true;
  }
  return false;
}

std::vector<std::string> deploy_allowed_roots(const std::string& data_dir) {
  std::string cache = deploy_cache_folder(data_dir);
  std::vector<std::string> out;
  for (const auto& [folder, config] : read_deploy_commands_file(data_dir)) {
    std::vector<std::string> values;
    for (const auto& [name, value] : config.env) values.push_back(value);
    for (const auto& path : resolve_protect_paths(config.command, values, cache)) {
      auto parent = canonicalize_or_parent(path);
      if (!parent) continue;
      std::string root = canonicalize_lenient(*parent);
      if (!root.starts_with('/') || path_components(root).size() < 4 || in_system_program_folder(root)) continue;
      if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
    }
  }
  return out;
}

std::vector<std::string> writable_temp_folders() {
  std::vector<std::string> out{"/private/tmp", "/private/var/folders", "/tmp"};
#ifdef __linux__
  // Without these a program written to /var/tmp or /dev/shm by a run would pass the deploy check.
  out.emplace_back("/var/tmp");
  out.emplace_back("/dev/shm");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') out.emplace_back(runtime);
#endif
  for (auto& folder : out) folder = canonicalize_lenient(folder);
  return out;
}

std::vector<std::string> home_tool_folders(const std::string& home) {
  std::string base = canonicalize_lenient(home);
  std::vector<std::string> out;
  for (const char* sub :
       {".claude", "Library/Caches", ".cache", ".local/state", ".local/share/claude", ".npm", ".cargo/registry",
        ".cargo/git", "Library/pnpm", ".local/share/pnpm", ".pnpm-store", ".bun/install/cache", ".yarn", "go/pkg/mod",
        ".gradle/caches", ".m2/repository", ".cache", ".Trash", "Library/Caches", "Library/Logs", "Library/Developer",
        "Library/Caches/claude-cli-nodejs", "Library/Caches/pip", "Library/Caches/pypoetry", "Library/Caches/uv",
        "Library/Caches/pnpm", "Library/Caches/Yarn", "Library/Caches/node-gyp", "Library/Caches/typescript",
        "Library/Caches/deno", "Library/Caches/go-build", "Library/Caches/Homebrew", "Library/Caches/CocoaPods",
        "Library/Caches/org.swift.swiftpm", "Library/Caches/ms-playwright", "Library/Caches/electron"}) {
    out.push_back(canonicalize_lenient(join_path(base, sub)));
  }
  return out;
}

}  // namespace pellakin::sandbox
