#include "engine/src/turn/claude/connector_settings.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"

namespace pellakin::turn {
namespace {

using sandbox::join_path;
using sandbox::path_within;
using sandbox::same_path;

constexpr std::array<std::string_view, 9> kDataNames = {
    "pellakin.sqlite3*", "vault.sqlite3*", "keychain.*",      "ipc.sock*", "run/**",
    "deploy.json*",      "deploy.log",     "deploy-cache/**", "git-gate/**",
};

constexpr std::array<std::string_view, 12> kBuiltinHosts = {
    "registry.npmjs.org", "pypi.org",   "files.pythonhosted.org", "crates.io",
    "static.crates.io",   "index.crates.io", "github.com", "api.github.com",
    "codeload.github.com", "objects.githubusercontent.com", "raw.githubusercontent.com", "nodejs.org",
};

constexpr std::array<std::string_view, 3> kPasswordManagerBases = {
    "Library/Application Support", "Library/Group Containers", "Library/Containers"};
constexpr std::array<std::string_view, 20> kPasswordManagerNames = {
    "1Password", "1password", "agilebits", "Bitwarden", "bitwarden", "KeePassXC", "keepassxc",
    "LastPass",  "lastpass",  "Dashlane",  "dashlane",  "Keeper",    "keeper",    "Enpass",
    "enpass",    "NordPass",  "nordpass",  "Proton Pass", "ProtonPass", "protonpass",
};

// The shared cache table without the claude program's own folders.
std::vector<std::string> cache_folders() {
  std::vector<std::string> out;
  auto add = [&](auto list) {
    for (auto name : list) {
      if (name.find("claude") == std::string_view::npos) out.push_back(fmt::format("~/{}", name));
    }
  };
  add(sandbox::kCacheFolders);
  add(sandbox::kToolCacheFolders);
  return out;
}

std::vector<std::string> sensitive_files() {
  std::vector<std::string> out(sandbox::kSecretFilesHead.begin(), sandbox::kSecretFilesHead.end());
  out.insert(out.end(), sandbox::kCredentialFiles.begin(), sandbox::kCredentialFiles.end());
  return out;
}

std::vector<std::string> base_denials(const ConnectorSettingsInput& in) {
  std::vector<std::string> d{"~/.claude/**", "~/.claude.json*", "~/Library/Keychains/**"};
  if (in.claude_config) d.push_back(rule_path(*in.claude_config) + "/**");
  for (auto name : kDataNames) d.push_back(fmt::format("{}/{}", rule_path(in.data), name));
  if (!path_within(in.workspace, in.data)) d.push_back(rule_path(in.data) + "/workspaces/**");
  return d;
}

bool host_label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_dir_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string rule_path(std::string_view path) {
  if (path.starts_with("/")) return "/" + std::string(path);
  return std::string(path);
}

std::optional<std::string> normalize_host(std::string_view text) {
  std::string host = text::ascii_lower(text::trim(text));
  if (host.empty() || text::char_count(host) > 253) return std::nullopt;
  std::string_view rest = host;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    auto dot = rest.find('.', start);
    labels.push_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return std::nullopt;
  for (auto label : labels) {
    if (!host_label_ok(label)) return std::nullopt;
  }
  auto last = labels.back();
  if (std::none_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return host;
}

Result<std::vector<std::string>> validate_allowed_domains(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::optional<std::string> host;
    if (v.is_string()) host = normalize_host(v.get<std::string>());
    if (!host) return fail("allowed_domains takes host names like example.com or *.example.com");
    if (std::find(out.begin(), out.end(), *host) == out.end()) out.push_back(std::move(*host));
  }
  if (out.size() > 50) return fail("allowed_domains takes at most 50 hosts");
  return out;
}

std::vector<std::string> allowed_domains_setting(core::Core& core) {
  auto text = core.with_db([&](sqlite::Database& db) { return db::read_setting(db, "connector.allowedDomains"); });
  if (!text || !*text) return {};
  auto value = json::parse(**text);
  if (!value || !value->is_array()) return {};
  std::vector<Json> items(value->begin(), value->end());
  auto hosts = validate_allowed_domains(items);
  return hosts ? std::move(*hosts) : std::vector<std::string>{};
}

std::vector<std::string> network_allow_list(const std::vector<std::string>& setting_hosts) {
  std::vector<std::string> out(kBuiltinHosts.begin(), kBuiltinHosts.end());
  for (const auto& h : setting_hosts) {
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

std::optional<std::vector<std::string>> run_network_hosts(core::Core& core, sandbox::WallMode mode,
                                                          sandbox::AgentClass agent_class) {
  if (agent_class != sandbox::AgentClass::ConnectorCoding || mode != sandbox::WallMode::coding_wall) return std::nullopt;
  return network_allow_list(allowed_domains_setting(core));
}

std::vector<std::string> app_folder_denials(const std::string& folder, const std::vector<std::string>& roots) {
  bool any_inside = false, is_root = false;
  for (const auto& r : roots) {
    any_inside = any_inside || path_within(r, folder);
    is_root = is_root || same_path(r, folder);
  }
  DIR* dir = (any_inside && !is_root) ? ::opendir(folder.c_str()) : nullptr;
  if (!dir) return {rule_path(folder) + "/**"};
  std::vector<std::string> out;
  while (auto* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string entry = join_path(folder, name);
    if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return same_path(r, entry); })) continue;
    if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_within(r, entry); })) {
      auto inner = app_folder_denials(entry, roots);
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (is_dir_nofollow(entry)) {
      out.push_back(rule_path(entry) + "/**");
    } else {
      out.push_back(rule_path(entry));
    }
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> app_denials_for(const std::string& home, const std::vector<std::string>& roots) {
  std::string app = sandbox::canonicalize_lenient(join_path(home, sandbox::kDesktopAppFolder));
  bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_within(r, app); });
  if (!inside) return {};
  return app_folder_denials(app, roots);
}

Json claude_sandbox_settings(const ConnectorSettingsInput& in) {
  auto d = base_denials(in);
  // Claude's own sandbox binds its Bash alone: its file tools read the workspace freely (the home
  // as the workspace holds ~/.netrc), so what the walls hide gets rules of their own, each name
  // as a file and as a folder.
  std::vector<std::string> hidden;
  for (const auto& h : in.hidden) {
    hidden.push_back(rule_path(h));
    hidden.push_back(rule_path(h) + "/**");
  }
  Json deny = Json::array();
  for (std::string_view tool : {"Read", "Edit"}) {
    for (const auto* list : {&d, &hidden})
      for (const auto& x : *list) deny.push_back(fmt::format("{}({})", tool, x));
  }
  for (const auto& h : in.held) {
    deny.push_back(fmt::format("Edit({})", rule_path(h)));
    deny.push_back(fmt::format("Edit({}/**)", rule_path(h)));
  }
  Json permissions = Json::object();
  permissions["deny"] = std::move(deny);
  permissions["blockReadsOutsideWorkingDirectories"] = !(in.block_reads_off && !in.domains);
  permissions["blockWritesOutsideWorkingDirectories"] = true;
  Json out = Json::object();
  out["permissions"] = std::move(permissions);
  if (!in.domains) return out;

  auto caches = cache_folders();
  Json deny_read = Json::array({"~/.claude", "~/.claude.json*", "~/Library/Keychains", in.data});
  if (in.claude_config) deny_read.push_back(*in.claude_config);
  for (const auto& h : in.hidden) deny_read.push_back(h);
  Json allow_read = Json::array({in.workspace});
  for (auto f : sandbox::kToolchainFolders) allow_read.push_back(fmt::format("~/{}", f));
  for (const auto& c : caches) allow_read.push_back(c);
  Json allow_write = Json::array();
  for (const auto& c : caches) allow_write.push_back(c);
  allow_write.push_back("~/.cargo/.package-cache*");
  allow_write.push_back("~/.cargo/.global-cache*");
  Json filesystem = Json::object();
  filesystem["denyRead"] = std::move(deny_read);
  filesystem["allowRead"] = std::move(allow_read);
  filesystem["allowWrite"] = std::move(allow_write);
  Json network = Json::object();
  network["allowedDomains"] = *in.domains;
  network["strictAllowlist"] = true;
  network["allowLocalBinding"] = true;
  Json sb = Json::object();
  sb["enabled"] = true;
  sb["failIfUnavailable"] = true;
  sb["allowUnsandboxedCommands"] = false;
  sb["autoAllowBashIfSandboxed"] = true;
  sb["filesystem"] = std::move(filesystem);
  sb["network"] = std::move(network);
  out["sandbox"] = std::move(sb);
  return out;
}

Json connector_claude_settings(const ConnectorSettingsInput& in) {
  if (!sandbox::opens_computer(in.mode)) return claude_sandbox_settings(in);
  const bool whole = in.mode == sandbox::WallMode::full_computer;
  ConnectorSettingsInput base_in = in;
  base_in.domains.reset();
  base_in.block_reads_off = false;
  Json base = claude_sandbox_settings(base_in);
  std::vector<std::string> patterns;
  if (!whole) patterns.emplace_back("~/.ssh/*");
  for (auto f : sandbox::kSecretFolders) {
    if (whole && f == ".config/gh") continue;
    patterns.push_back(fmt::format("~/{}/**", f));
  }
  for (const auto& f : sensitive_files()) {
    if (whole && (f == ".git-credentials" || f == ".config/git/credentials")) continue;
    patterns.push_back(fmt::format("~/{}", f));
  }
  patterns.push_back(fmt::format("~/{}*/**", "Library/Application Support/Google/Chrome"));
  if (!in.app_denials.empty()) {
    patterns.insert(patterns.end(), in.app_denials.begin(), in.app_denials.end());
  } else {
    patterns.push_back(fmt::format("~/{}/**", sandbox::kDesktopAppFolder));
  }
  for (auto b : kPasswordManagerBases) {
    for (auto n : kPasswordManagerNames) patterns.push_back(fmt::format("~/{}/*{}*/**", b, n));
  }
  Json deny = Json::array();
  for (std::string_view tool : {"Read", "Edit"}) {
    for (const auto& e : base["permissions"]["deny"]) {
      if (e.is_string() && e.get<std::string>().starts_with(tool)) deny.push_back(e);
    }
    for (const auto& p : patterns) deny.push_back(fmt::format("{}({})", tool, p));
  }
  deny.push_back("Bash(security:*)");
  deny.push_back("Bash(/usr/bin/security:*)");
  Json permissions = Json::object();
  permissions["deny"] = std::move(deny);
  permissions["blockReadsOutsideWorkingDirectories"] = false;
  permissions["blockWritesOutsideWorkingDirectories"] = false;
  return Json::object({{"permissions", std::move(permissions)}});
}

Json merge_hook_settings(Json settings, const std::optional<std::filesystem::path>& hook_file) {
  if (!hook_file) return settings;
  auto text = fs::read_file(*hook_file);
  if (!text) return settings;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return settings;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!settings.contains(it.key())) settings[it.key()] = it.value();
  }
  return settings;
}

}  // namespace pellakin::turn
