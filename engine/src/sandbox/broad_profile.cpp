#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "engine/src/sandbox/credential_stores.hpp"
#include "engine/src/sandbox/data_folder_cover.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

namespace {

void append_all(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

std::vector<std::string> secret_folders(const SandboxRequest& req) { return credential_stores(req).folders; }

std::vector<std::string> secret_files(const SandboxRequest& req) { return credential_stores(req).files; }

const std::vector<std::string> library_folders(const std::string& home) {
  return {join_path(home, "Library/Application Support"), join_path(home, "Library/Group Containers"),
          join_path(home, "Library/Containers")};
}

std::string protected_path_filters(SandboxProfile& p, const SandboxRequest& req) {
  std::string out = subpath_filters(p, secret_folders(req));
  out += literal_filters(p, secret_files(req));
  out += prefix_filters(p, {join_path(req.home, "Library/Application Support/Google/Chrome")});
  for (const auto& folder : library_folders(req.home)) {
    out +=
        fmt::format(" (require-all (subpath {}) (regex #\"{}\"))", profile_param(p, folder), kPasswordManagerPattern);
  }
  return out;
}

bool inside_any(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_within(path, f); });
}

// The folders whose removal or replacement would undo a protected or allowed path: the allowed
// folders themselves, then every ancestor of a protected path or allowed folder that lies inside
// the home folder, a temporary folder or a mounted volume's folders.
std::vector<std::string> unlink_list(const SandboxRequest& req) {
  const std::string& H = req.home;
  const std::string& D = req.data_folder;
  std::vector<std::string> allowed;
  append_all(allowed, claude_dirs(req));
  append_all(allowed, req.roots);
  append_all(allowed, req.git_folders);
  allowed.push_back(join_path(D, "run"));

  std::vector<std::string> list;
  std::set<std::string> seen;
  auto key = [](const std::string& path) {
    std::string k;
    for (const auto& c : path_components(path)) k += c + '\0';
    return k;
  };
  for (const auto& a : allowed) {
    if (seen.insert(key(a)).second) list.push_back(a);
  }

  std::vector<std::string> protected_paths = secret_folders(req);
  append_all(protected_paths, secret_files(req));
  protected_paths.push_back(join_path(H, "Library/Application Support/Google/Chrome"));
  append_all(protected_paths, library_folders(H));
  append_all(protected_paths, home_places(req, kProtectedFolders));
  append_all(protected_paths, home_places(req, kProtectedFiles));
  append_all(protected_paths, joined(H, kStartupFolders));
  protected_paths.push_back(join_path(H, "Library/Keychains"));
  protected_paths.push_back(join_path(H, "Library/Preferences"));
  protected_paths.push_back(D);
  protected_paths.push_back(join_path(H, kDesktopAppFolder));
  append_all(protected_paths, req.tool_folders);
  if (req.engine_program) protected_paths.push_back(*req.engine_program);

  auto qualifies = [&](const std::string& folder) {
    if (!same_path(folder, H) && path_within(folder, H)) return true;
    if (inside_any(folder, req.temp_folders)) return true;
    if (path_within(folder, "/Volumes") && path_components(folder).size() >= 4) return true;
    return false;
  };
  auto walk = [&](const std::string& path) {
    for (auto parent = parent_folder(path); parent; parent = parent_folder(*parent)) {
      if (qualifies(*parent) && seen.insert(key(*parent)).second) list.push_back(*parent);
    }
  };
  for (const auto& p : protected_paths) walk(p);
  for (const auto& a : allowed) walk(a);
  return list;
}

}  // namespace

SandboxProfile build_broad_profile(const SandboxRequest& req) {
  SandboxProfile p;
  p.text = kProfileBase;
  const std::string& H = req.home;
  const std::vector<std::string> cd = claude_dirs(req);
  const std::string hidden_prefix = join_path(H, ".");
  const std::string library = join_path(H, "Library");

  {
    std::vector<std::string> folders{"/dev"};
    append_all(folders, req.temp_folders);
    std::ptrdiff_t granted = 0;  // where the next rule's folders begin
    if (!req.shown_temp_folders.empty()) {
      // A TMPDIR shown from the host is written only where the home and the roots grant it.
      push_rule(p, "allow file-write*", subpath_filters(p, folders));
      push_rule(p, "deny file-write*", subpath_filters(p, req.shown_temp_folders));
      granted = static_cast<std::ptrdiff_t>(folders.size());
    }
    folders.push_back(H);
    folders.push_back("/Volumes");
    append_all(folders, req.roots);
    push_rule(p, "allow file-write*", subpath_filters(p, {folders.begin() + granted, folders.end()}));
    read_only_root_rules(p, req, folders);
  }
  {
    std::string f = prefix_filters(p, {hidden_prefix});
    f += subpath_filters(p, {library});
    push_rule(p, "deny file-write*", f);
  }
  {
    std::vector<std::string> folders;
    for (auto name : kCacheFolders) {
      if (name != "Library/Caches") folders.push_back(join_path(H, name));
    }
    append_all(folders, joined(H, kToolCacheFolders));
    append_all(folders, joined(H, kExtraCacheFolders));
    append_all(folders, cd);
    for (const auto& r : req.roots) {
      const bool read_only = std::find(req.read_only_roots.begin(), req.read_only_roots.end(), r) != req.read_only_roots.end();
      if (!read_only && (path_within(r, library) || r.starts_with(hidden_prefix))) folders.push_back(r);
    }
    std::string f = subpath_filters(p, folders);
    f += prefix_filters(p, joined(H, kWritableFiles));
    push_rule(p, "allow file-write*", f);
  }
  const DataFolderCover cover = data_folder_cover(req);
  push_rule(p, "deny file-write*", subpath_filters(p, cover.covered));
  push_rule(p, "allow file-write*", subpath_filters(p, cover.open_roots));
  const OperationStateFound operations = find_operation_state(req);
  const GitProtection git = git_protection(req);
  push_rule(p, "deny file-write*", protected_home_filters(p, req, operations));
  push_rule(p, "deny file-write-create", made_by_none_filters(p, req, operations, git));
  {
    std::vector<std::string> folders = joined(H, kStartupFolders);
    append_all(folders, req.tool_folders);
    for (const auto& c : cd) append_all(folders, joined(c, kClaudeConfigFolders));
    for (const auto& c : cd) folders.push_back(join_path(c, "projects"));
    std::vector<std::string> files = claude_config_files(req);
    std::string f = subpath_filters(p, folders);
    f += literal_filters(p, files);
    f += protected_path_filters(p, req);
    push_rule(p, "deny file-write*", f);
  }
  push_rule(p, "allow file-write*", subpath_filters(p, joined(H, kCachesInProtectedFolders)));
  push_rule(p, "allow file-write*", root_project_filters(p, req));
  push_rule(p, "deny file-write*", git_protection_filters(p, req, git));
  if (req.full_access) push_rule(p, "allow file-write*", literal_filters(p, {join_path(H, ".ssh/known_hosts")}));
  push_rule(p, "deny file-write-unlink file-write-create", literal_filters(p, unlink_list(req)));
  push_rule(p, "deny file-read-data", subpath_filters(p, cover.covered));
  {
    std::string f = subpath_filters(p, cover.open_roots);
    if (req.engine_program) f += literal_filters(p, {*req.engine_program});
    push_rule(p, "allow file-read-data", f);
  }
  push_rule(p, "deny file-read-data", protected_path_filters(p, req));
  claude_history_rules(p, req);
  push_rule(p, "deny file-read* file-read-data", secret_read_filters(p, req));
  engine_file_rules(p, req);
  p.text += "(deny network-outbound (remote unix-socket))\n";
  {
    std::string f = " (literal \"/private/var/run/mDNSResponder\") (literal \"/private/var/run/syslog\")";
    if (req.full_access) f += " (regex #\"^/private/(var/run|tmp)/com\\.apple\\.launchd\\.[^/]+/Listeners$\")";
    f += reachable_socket_filters(p, req);
    push_rule(p, "allow network-outbound", f);
  }
  p.text +=
      "(deny process-exec (literal \"/usr/bin/crontab\") (literal \"/usr/bin/at\") (literal \"/usr/bin/batch\"))\n";
  p.text += "(deny user-preference-write)\n";
  unreachable_socket_rule(p, req);
  p.own_copies = own_state_copies(req);
  return p;
}

}  // namespace pellakin::sandbox
