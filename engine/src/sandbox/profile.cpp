#include "engine/src/sandbox/profile.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text/utf8.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/credential_stores.hpp"
#include "engine/src/sandbox/data_folder_cover.hpp"
#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/held_links.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

std::string filters(SandboxProfile& p, std::string_view kind, const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) out += fmt::format(" ({} {})", kind, profile_param(p, path));
  return out;
}

std::vector<std::string> kept_paths(std::vector<std::string> paths, const PathKept& kept, bool prefix = false) {
  if (kept) std::erase_if(paths, [&](const std::string& path) { return !kept(path, prefix); });
  return paths;
}

}  // namespace

void push_rule(SandboxProfile& p, std::string_view op, std::string_view filter_text) {
  if (filter_text.empty()) return;
  p.text += "(";
  p.text += op;
  p.text += filter_text;
  p.text += ")\n";
}

std::string profile_param(SandboxProfile& p, std::string_view path) {
  std::string name = fmt::format("P{}", p.params.size());
  p.params.push_back({name, std::string(path)});
  return fmt::format("(param \"{}\")", name);
}

std::string subpath_filters(SandboxProfile& p, const std::vector<std::string>& paths) {
  return filters(p, "subpath", paths);
}
std::string prefix_filters(SandboxProfile& p, const std::vector<std::string>& paths) {
  return filters(p, "prefix", paths);
}
std::string literal_filters(SandboxProfile& p, const std::vector<std::string>& paths) {
  return filters(p, "literal", paths);
}

std::vector<std::string> claude_dirs(const SandboxRequest& req) {
  std::vector<std::string> dirs{join_path(req.home, ".claude")};
  if (req.claude_config_folder) dirs.push_back(*req.claude_config_folder);
  return dirs;
}

std::vector<std::string> settings_folders_holders(const SandboxRequest& req) {
  const auto claude = claude_dirs(req);
  std::vector<std::string> out;
  for (const auto& r : req.roots) {
    auto same = [&](const std::string& folder) { return same_path(folder, r); };
    if (std::none_of(req.git_folders.begin(), req.git_folders.end(), same) && std::none_of(claude.begin(), claude.end(), same))
      out.push_back(r);
  }
  // One that is not there holds nothing: held, its missing settings folders would hold the root.
  for (const auto& k : req.kept_folders) {
    struct stat st {};
    if (::stat(k.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(k);
  }
  return out;
}

std::pair<std::string, bool> claude_project_folder_name(std::string_view path) {
  std::string name;
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t c = text::next_code_point(path, pos);
    bool keep = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (keep) {
      name.push_back(static_cast<char>(c));
      ++units;
    } else {
      int n = c >= 0x10000 ? 2 : 1;  // a character outside the BMP is two UTF-16 units
      for (int i = 0; i < n; ++i) name.push_back('-');
      units += n;
    }
  }
  if (units <= 200) return {name, false};
  return {name.substr(0, 200), true};
}

std::string git_protection_filters(SandboxProfile& p, const SandboxRequest& req, const GitProtection& git) {
  std::vector<std::string> subpaths, literals;
  // Made before the run (profile_names.cpp), but not in a git folder or a claude folder: held
  // there, a missing one would hold the whole root.
  for (const auto& holder : settings_folders_holders(req)) {
    append(subpaths, joined(holder, kRootSettingsFolders));
    append(literals, joined(holder, kRootSettingsFiles));
  }
  for (const auto& r : req.roots) {
    auto same = [&](const std::string& folder) { return same_path(folder, r); };
    bool is_git_folder = std::any_of(req.git_folders.begin(), req.git_folders.end(), same);
    // Held only where they are: a name missing in a root would hold the root itself.
    struct stat st {};
    std::string dot_git = join_path(r, ".git");
    if (::lstat(dot_git.c_str(), &st) == 0) literals.push_back(dot_git);
    std::string head = join_path(r, "HEAD");
    if (!is_git_folder && ::lstat(head.c_str(), &st) == 0) literals.push_back(head);
  }
  subpaths.insert(subpaths.end(), git.folders.begin(), git.folders.end());
  literals.insert(literals.end(), git.files.begin(), git.files.end());
  std::string out = subpath_filters(p, subpaths);
  out += literal_filters(p, literals);
  out += prefix_filters(p, {data_folder_cover(req).run_configs});
  return out;
}

std::string root_project_filters(SandboxProfile& p, const SandboxRequest& req) {
  std::vector<std::string> full, cut;
  for (const auto& c : claude_dirs(req)) {
    for (const auto& r : req.roots) {
      auto [name, is_cut] = claude_project_folder_name(r);
      (is_cut ? cut : full).push_back(join_path(join_path(c, "projects"), name));
    }
  }
  std::string f = subpath_filters(p, full);
  f += prefix_filters(p, cut);
  return f;
}

void claude_history_rules(SandboxProfile& p, const SandboxRequest& req) {
  std::vector<std::string> subpaths, literals;
  for (const auto& c : claude_dirs(req)) {
    append(subpaths, joined(c, kHistoryFolders));
    literals.push_back(join_path(c, "history.jsonl"));
  }
  std::string deny = subpath_filters(p, subpaths);
  deny += literal_filters(p, literals);
  push_rule(p, "deny file-read-data", deny);
  push_rule(p, "allow file-read-data", root_project_filters(p, req));
}

std::vector<std::string> partly_hidden_gnupg_folders(const SandboxRequest& req) {
  if (req.broad || req.agent_class != AgentClass::Local) return {};
  std::vector<std::string> out{join_path(req.home, ".gnupg")};
  if (req.gnupg_folder) out.push_back(*req.gnupg_folder);
  return out;
}

std::string credential_store_filters(SandboxProfile& p, const SandboxRequest& req) {
  CredentialStores stores = credential_stores(req);
  const auto gnupg = partly_hidden_gnupg_folders(req);
  std::erase_if(stores.folders, [&](const std::string& f) { return std::ranges::find(gnupg, f) != gnupg.end(); });
  std::string out = subpath_filters(p, stores.folders);
  out += literal_filters(p, stores.files);
  for (std::string_view name : kPasswordManagerFolders) {
    // The folder's own entries: a home whose path reads like a password manager's hides no more.
    std::string entries;
    for (char c : "/" + std::string(name) + "/[^/]*") entries += c == '.' ? std::string("\\.") : std::string(1, c);
    out += fmt::format(" (require-all (subpath {}) (regex #\"{}{}\"))", profile_param(p, join_path(req.home, name)),
                       entries, kPasswordManagerPattern);
  }
  return out;
}

std::string secret_read_filters(SandboxProfile& p, const SandboxRequest& req) {
  std::string out;
  if (!(req.broad && req.full_access)) {
    std::string ssh = join_path(req.home, ".ssh");
    std::string a = profile_param(p, ssh);
    std::string b = profile_param(p, ssh);
    std::string c = profile_param(p, join_path(ssh, kSshReadableFiles[0]));
    std::string d = profile_param(p, join_path(ssh, kSshReadableFiles[1]));
    out += fmt::format(
        " (require-all (subpath {}) (require-not (literal {})) (require-not (regex #\"\\.pub$\")) (require-not "
        "(literal {})) (require-not (literal {})))",
        a, b, c, d);
  }
  // The usual credential stores (git's among them: the engine hands a run's git only the answer
  // for the one remote it pushes to or fetches from). Full access leaves git's store and gh's
  // folder usable, as the broad profile's credential files are.
  out += credential_store_filters(p, req);
  const auto gnupg = partly_hidden_gnupg_folders(req);
  for (const auto& folder : gnupg) {
    const std::string whole = profile_param(p, folder);
    out += fmt::format(" (require-all (subpath {}) (require-not (literal {}))", whole, profile_param(p, folder));
    for (auto name : kGnupgReadableFiles) out += fmt::format(" (require-not (literal {}))", profile_param(p, join_path(folder, name)));
    out += ")";
  }
  if (req.gnupg_folder && gnupg.empty()) out += subpath_filters(p, {*req.gnupg_folder});
  out += literal_filters(p, data_folder_cover(req).secrets);
  return out;
}

void engine_file_rules(SandboxProfile& p, const SandboxRequest& req) {
  DataFolderCover cover = data_folder_cover(req);
  cover.engine_files.push_back(cover.run_configs);
  push_rule(p, "deny file-read* file-read-data", prefix_filters(p, cover.engine_files));
  if (cover.own_config) push_rule(p, "allow file-read* file-read-data", literal_filters(p, {*cover.own_config}));
  p.text += "(deny lsopen)\n";
  p.text += "(deny job-creation)\n";
  p.text += "(deny appleevent-send)\n";
  p.text +=
      "(deny mach-lookup (global-name \"com.apple.coreservices.launchservicesd\") (global-name "
      "\"com.apple.coreservices.appleevents\") (global-name-regex #\"^com\\.apple\\.launchd\\.\"))\n";
}

std::vector<std::string> claude_config_files(const SandboxRequest& req) {
  std::vector<std::string> files;
  for (const auto& c : claude_dirs(req)) {
    for (const auto& f : joined(c, kClaudeConfigFiles)) {
      // Key bindings run nothing, and no empty file of them can be made before the run: a
      // missing one is left free rather than holding the whole configuration folder.
      struct stat st {};
      if (f.ends_with("/keybindings.json") && ::lstat(f.c_str(), &st) != 0) continue;
      files.push_back(f);
    }
  }
  return files;
}

std::string claude_config_filters(SandboxProfile& p, const SandboxRequest& req, const PathKept& kept) {
  std::vector<std::string> folders;
  for (const auto& c : claude_dirs(req)) append(folders, joined(c, kClaudeConfigFolders));
  std::string out = subpath_filters(p, kept_paths(std::move(folders), kept));
  out += literal_filters(p, kept_paths(claude_config_files(req), kept));
  return out;
}

void local_data_folder_rules(SandboxProfile& p, const SandboxRequest& req) {
  DataFolderCover cover = data_folder_cover(req);
  push_rule(p, "deny file-read-data", subpath_filters(p, cover.covered));
  append(cover.open_roots, cover.shown);
  push_rule(p, "allow file-read-data", subpath_filters(p, cover.open_roots));
  if (cover.own_config) push_rule(p, "allow file-read* file-read-data", literal_filters(p, {*cover.own_config}));
}

std::vector<std::string> own_state_copies(const SandboxRequest& req) { return {join_path(req.home, ".claude.json")}; }

std::string reachable_socket_filters(SandboxProfile& p, const SandboxRequest& req) {
  std::string f = subpath_filters(p, req.roots);
  f += literal_filters(p, req.sockets);
  f += literal_filters(p, engine_sockets(req, true));
  return f;
}

void socket_rules(SandboxProfile& p, const SandboxRequest& req) {
  push_rule(p, "allow network-outbound", reachable_socket_filters(p, req));
  unreachable_socket_rule(p, req);
}

OperationStateFound find_operation_state(const SandboxRequest& req) {
  OperationStateFound found;
  for (const auto& name : req.other_checkout_operations) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) {
      // git reads a link's target as the state itself: held where it leads, as a file there is,
      // and by its own name, which a run could otherwise remove and make anew as a file.
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) found.there.push_back(name);
      if (S_ISLNK(st.st_mode)) found.links.push_back(name);
    } else if (errno == ENOENT) {
      found.missing.push_back(name);
    }
  }
  return found;
}

std::string protected_home_filters(SandboxProfile& p, const SandboxRequest& req, const OperationStateFound& operations,
                                   const PathKept& kept) {
  std::vector<std::string> folders = home_places(req, kProtectedFolders);
  // The GnuPG folder GNUPGHOME names is held as the home's own is: its keyrings and trust
  // database are shown to runs, and must not be theirs to change.
  if (req.gnupg_folder) folders.push_back(*req.gnupg_folder);
  std::string f = subpath_filters(p, kept_paths(folders, kept));
  f += literal_filters(p, kept_paths(home_places(req, kProtectedFiles), kept));
  // A protected folder's entry that links into a root (dotfiles kept in a repository) is held
  // where it leads: the run would otherwise write it through the root.
  for (const auto& c : claude_dirs(req)) append(folders, joined(c, kClaudeConfigFolders));
  const HeldLinkTargets links = held_link_targets(folders, req.roots);
  f += subpath_filters(p, kept_paths(links.folders, kept));
  f += literal_filters(p, kept_paths(links.files, kept));
  f += prefix_filters(p, kept_paths(data_folder_cover(req).engine_files, kept, true));
  f += subpath_filters(p, kept_paths(req.program_folders, kept));
  f += subpath_filters(p, kept_paths(req.engine_folders, kept));
  f += literal_filters(p, kept_paths(req.kept_folders, kept));
  // Only where they are: a missing one would hold the git folder itself.
  std::vector<std::string> checkout_files;
  for (const auto& file : req.other_checkout_files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) checkout_files.push_back(file);
  }
  f += literal_filters(p, kept_paths(std::move(checkout_files), kept));
  // The operation state the user has there, with all a folder of it holds.
  f += subpath_filters(p, kept_paths(operations.there, kept));
  return f;
}

std::string made_by_none_filters(SandboxProfile& p, const SandboxRequest& req, const OperationStateFound& operations,
                                 const GitProtection& git) {
  std::vector<std::string> names = operations.missing;
  names.insert(names.end(), operations.links.begin(), operations.links.end());
  // A missing program folder is held by its name alone: holding the folder it would be made in
  // would take that whole folder (the workspace itself) from the run.
  for (const auto& folder : req.program_folders) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) names.push_back(folder);
  }
  // So is a missing GnuPG folder GNUPGHOME names: one a run made would give the user's gpg the
  // run's keyrings and trust database.
  if (struct stat st {}; req.gnupg_folder && ::lstat(req.gnupg_folder->c_str(), &st) != 0 && errno == ENOENT)
    names.push_back(*req.gnupg_folder);
  append(names, git.missing);
  return literal_filters(p, names);
}

void read_only_root_rules(SandboxProfile& p, const SandboxRequest& req, const std::vector<std::string>& writable) {
  if (req.read_only_roots.empty()) return;
  push_rule(p, "deny file-write*", subpath_filters(p, req.read_only_roots));
  std::vector<std::string> candidates = writable;
  for (const auto& r : req.roots)
    if (std::find(req.read_only_roots.begin(), req.read_only_roots.end(), r) == req.read_only_roots.end()) candidates.push_back(r);
  std::vector<std::string> again;
  for (const auto& w : candidates) {
    bool inside = std::any_of(req.read_only_roots.begin(), req.read_only_roots.end(),
                              [&](const std::string& r) { return path_within(w, r) && !same_path(w, r); });
    if (inside) again.push_back(w);
  }
  push_rule(p, "allow file-write*", subpath_filters(p, again));
}

void unreachable_socket_rule(SandboxProfile& p, const SandboxRequest& req) {
  push_rule(p, "deny network-outbound", literal_filters(p, engine_sockets(req, false)));
  std::string ports;
  for (uint16_t port : req.refused_listen_ports) ports += fmt::format(" (local ip \"*:{}\")", port);
  push_rule(p, "deny network-bind", ports);
}

std::vector<std::string> layered_sign_ins(const SandboxRequest& req) {
  std::vector<std::string> out;
  const std::vector<CacheLayer> layers = cache_layers(req);
  for (const auto& c : claude_dirs(req)) {
    if (std::any_of(layers.begin(), layers.end(), [&](const CacheLayer& l) { return path_within(c, l.folder); }))
      out.push_back(join_path(c, ".credentials.json"));
  }
  if (req.codex_home) out.push_back(join_path(*req.codex_home, "auth.json"));
  return out;
}

std::vector<std::string> home_writable_folders(const SandboxRequest& req) {
  const std::string& H = req.home;
  std::vector<std::string> folders;
  if (req.agent_class == AgentClass::ConnectorCoding) {
    for (auto name : kCacheFolders) {
      if (name != "Library/Caches") folders.push_back(join_path(H, name));
    }
    append(folders, joined(H, kToolCacheFolders));
  } else if (req.agent_class == AgentClass::ConnectorOther) {
    append(folders, joined(H, kClaudeFolders));
  } else {
    append(folders, joined(H, kCacheFolders));
  }
  if (req.claude_config_folder) folders.push_back(*req.claude_config_folder);
  return folders;
}

SandboxProfile build_sandbox_profile(const SandboxRequest& req) {
  SandboxProfile p = req.broad && req.agent_class != AgentClass::Local ? build_broad_profile(req)
                                                                        : build_standard_profile(req);
  p.cache_layers = cache_layers(req);
  p.own_temps = req.own_temp_folders;
  return p;
}

SandboxProfile build_standard_profile(const SandboxRequest& req) {
  SandboxProfile p;
  p.text = kProfileBase;
  const std::string& H = req.home;
  const AgentClass cls = req.agent_class;
  const bool local = cls == AgentClass::Local;

  // Writable: the temporary folders, the class's caches and the claude configuration; with the
  // home as the agent's own layer, the whole home (its writes land in the layer).
  const bool home_layer = home_layered(req);
  std::vector<std::string> writable_folders{"/dev"};
  {
    std::vector<std::string>& folders = writable_folders;
    append(folders, req.temp_folders);
    if (home_layer) {
      folders.push_back(H);
      if (req.claude_config_folder && !path_within(*req.claude_config_folder, H)) folders.push_back(*req.claude_config_folder);
    } else {
      append(folders, home_writable_folders(req));
    }
    std::vector<std::string> files;
    if (cls == AgentClass::ConnectorOther) {
      files.push_back(join_path(H, ".claude.json"));
    } else if (!home_layer) {
      files = joined(H, kWritableFiles);
    }
    // A TMPDIR shown from the host is written only where the home's rules and the roots below
    // grant it: the temporary folders come first then.
    auto rest = folders.begin();
    if (!req.shown_temp_folders.empty()) {
      rest += static_cast<std::ptrdiff_t>(1 + req.temp_folders.size());
      push_rule(p, "allow file-write*", subpath_filters(p, {folders.begin(), rest}));
      push_rule(p, "deny file-write*", subpath_filters(p, req.shown_temp_folders));
    }
    std::string f = subpath_filters(p, {rest, folders.end()});
    f += prefix_filters(p, files);
    push_rule(p, "allow file-write*", f);
  }
  const DataFolderCover cover = data_folder_cover(req);
  push_rule(p, "deny file-write*", subpath_filters(p, cover.covered));
  // The engine's run folder is its own: each run is shown its own MCP configuration there and
  // nothing else (below), so a run can neither read nor replace another run's files.
  // With the home as the workspace in the home's layer, the workspace's own entries are named
  // by themselves: the walls write them on the host.
  std::vector<std::string> written_in_place = req.roots;
  append(written_in_place, home_host_entries(req));
  push_rule(p, "allow file-write*", subpath_filters(p, written_in_place));
  read_only_root_rules(p, req, writable_folders);
  const OperationStateFound operations = find_operation_state(req);
  const GitProtection git = git_protection(req);
  push_rule(p, "deny file-write*", protected_home_filters(p, req, operations));
  push_rule(p, "deny file-write-create", made_by_none_filters(p, req, operations, git));
  if (cls != AgentClass::ConnectorOther) push_rule(p, "allow file-write*", subpath_filters(p, joined(H, kCachesInProtectedFolders)));
  push_rule(p, "deny file-write*", claude_config_filters(p, req));
  push_rule(p, "deny file-write*", literal_filters(p, layered_sign_ins(req)));
  // Every class, local agents too: a hook or configuration planted in a repository would run
  // outside the sandbox the next time git runs there.
  push_rule(p, "deny file-write*", git_protection_filters(p, req, git));

  if (!local) {
    std::vector<std::string> hidden{H};
    append(hidden, cover.covered);
    hidden.push_back("/Volumes");
    push_rule(p, "deny file-read-data", subpath_filters(p, hidden));
    std::vector<std::string> readable;
    auto add_unique = [&](const std::string& folder) {
      if (std::none_of(readable.begin(), readable.end(), [&](const std::string& r) { return same_path(r, folder); }))
        readable.push_back(folder);
    };
    for (const auto& r : req.roots) add_unique(r);
    for (const auto& f : joined(H, kReadableToolFolders)) add_unique(f);
    if (cls == AgentClass::ConnectorCoding) {
      for (const auto& f : joined(H, kToolchainFolders)) add_unique(f);
      for (auto name : kCacheFolders) {
        if (name != "Library/Caches") add_unique(join_path(H, name));
      }
      for (const auto& f : joined(H, kToolCacheFolders)) add_unique(f);
      for (const auto& x : req.tool_folders) add_unique(x);
    }
    if (req.claude_config_folder) add_unique(*req.claude_config_folder);

    std::vector<std::string> literals{join_path(H, ".gitconfig")};
    if (req.engine_program) literals.push_back(*req.engine_program);
    std::vector<std::string> prefixes = joined(H, kReadableFiles);
    if (cls == AgentClass::ConnectorCoding) {
      for (const auto& f : joined(H, kWritableFiles)) {
        if (std::find(prefixes.begin(), prefixes.end(), f) == prefixes.end()) prefixes.push_back(f);
      }
    }
    std::string f = subpath_filters(p, readable);
    f += literal_filters(p, literals);
    f += prefix_filters(p, prefixes);
    push_rule(p, "allow file-read-data", f);
    push_rule(p, "deny file-read-data", literal_filters(p, joined(H, kCredentialFiles)));
    claude_history_rules(p, req);
  }
  push_rule(p, local ? "deny file-read*" : "deny file-read* file-read-data", secret_read_filters(p, req));
  if (local) {
    local_data_folder_rules(p, req);
  } else {
    engine_file_rules(p, req);
  }
  socket_rules(p, req);
  p.own_copies = own_state_copies(req);
  return p;
}

}  // namespace pellakin::sandbox
