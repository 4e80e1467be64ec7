#include "engine/src/sandbox/credential_stores.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string_view>

#include "base/fs/file_info.hpp"
#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/exec/registry_logins.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

namespace {

void add_if_new(std::vector<std::string>& to, std::string path) {
  if (std::none_of(to.begin(), to.end(), [&](const std::string& p) { return same_path(p, path); }))
    to.push_back(std::move(path));
}

// The words of a helper's value as the shell that runs it splits them (quotes taken off).
std::vector<std::string> helper_words(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : value) {
    if (quote) {
      if (c == quote) quote = 0;
      else word.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The file a `store` helper's value names with --file, or nothing.
std::optional<std::string> store_file(std::string_view value, const std::string& home) {
  auto words = helper_words(value);
  if (words.empty()) return std::nullopt;
  const std::string& helper = words.front();
  const bool store = helper == "store" || helper == "git-credential-store" || helper.ends_with("/git-credential-store");
  if (!store) return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string file;
    if (words[i] == "--file" && i + 1 < words.size()) file = words[i + 1];
    else if (words[i].starts_with("--file=")) file = words[i].substr(7);
    else continue;
    if (file.starts_with("~/")) return join_path(home, file.substr(2));
    if (file.starts_with("/")) return file;
  }
  return std::nullopt;
}

// The store files a configuration of the request's repositories names (the user's helper for one
// repository's account). A repository a run made names what it likes: only a regular file of
// the home that no root holds counts, so a run hides nothing else from later walls.
std::vector<std::string> repository_store_files(const SandboxRequest& req) {
  std::vector<std::string> configs;
  for (const auto& g : every_git_folder(req))
    for (auto name : {"config", "config.worktree"}) {
      const std::string config = join_path(g, name);
      add_if_new(configs, config);
      for (auto& included : git_config_includes(config, req.home)) add_if_new(configs, std::move(included));
    }
  std::vector<std::string> out;
  for (const auto& config : configs)
    for (const auto& value : git_credential_helpers(config)) {
      auto file = store_file(value, req.home);
      if (!file) continue;
      std::string path = normalize_lexically(*file);
      struct stat st {};
      const bool in_a_root = std::any_of(req.roots.begin(), req.roots.end(), [&](const std::string& r) { return path_within(path, r); });
      if (path_within(path, req.home) && !same_path(path, req.home) && !in_a_root && ::lstat(path.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode))
        add_if_new(out, std::move(path));
    }
  return out;
}

}  // namespace

std::vector<std::string> git_credential_store_files(const std::string& home,
                                                    const std::optional<std::string>& config_folder) {
  std::vector<std::string> out;
  for (const auto& config : users_config_files(home, config_folder))
    for (const auto& value : git_credential_helpers(config))
      if (auto file = store_file(value, home)) add_if_new(out, normalize_lexically(*file));
  return out;
}

std::vector<std::string> container_logins(const SandboxRequest& req, const std::optional<std::string>& runtime_dir,
                                          uid_t uid) {
  std::vector<std::string> out;
  const std::string configured = fmt::format(".config/{}", kContainerLogin);
  std::vector<std::string> places = home_places(req, std::string_view(configured));
  places.push_back(join_path(req.home, kDockerLogin));
  // The home's are named whether or not they are there: a missing one gets a stand-in reading
  // as no login (or its folder is shut), so a `podman login` of the user's during the run stays
  // unseen. Outside the home one is named where the folder it is kept in is there (the runtime
  // folder is then shut to what is made in it later); a missing /run/containers shuts no /run.
  const std::size_t in_home = places.size();
  // The runtime folder the login session made is there whether or not the engine's environment
  // names it (a service's start does not).
  if (runtime_dir) places.push_back(join_path(*runtime_dir, kContainerLogin));
  places.push_back(fmt::format("/run/user/{}/{}", uid, kContainerLogin));
  places.push_back(fmt::format("/run/containers/{}/auth.json", uid));
  for (std::size_t i = 0; i < places.size(); ++i) {
    const std::string& place = places[i];
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0) {
      // The folder the login's own folder is made in: the runtime folder, /run/containers.
      const auto folder = parent_folder(place);
      const auto keeper = folder ? parent_folder(*folder) : std::nullopt;
      if (i < in_home || (keeper && ::stat(keeper->c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        add_if_new(out, canonicalize_lenient(place));
      continue;
    }
    const std::string real = canonicalize_lenient(place), named = normalize_lexically(place);
    add_if_new(out, real);
    // A name through a link is given as well: the walls cover the file it leads to as a login,
    // whatever that file's own name.
    if (named != real) add_if_new(out, named);
  }
  return out;
}

CredentialStores credential_stores(const SandboxRequest& req) {
  const bool full_access = req.broad && req.full_access;
  CredentialStores out;
  // A codex run is shown codex's own folder alone, wherever CODEX_HOME puts it (a ~/.codex kept
  // as a link to a dotfiles folder is its folder too).
  auto folder = [&](std::string place) {
    if (!(req.codex_home && same_path(canonicalize_lenient(place), *req.codex_home))) out.folders.push_back(std::move(place));
  };
  for (auto name : kSecretFolders)
    if (!(full_access && name == ".config/gh"))
      for (auto& place : home_places(req, name)) folder(std::move(place));
  if (req.codex_folder) folder(*req.codex_folder);
  for (auto name : kLinuxSecretFolders) for (auto& place : home_places(req, name)) out.folders.push_back(std::move(place));
  auto file = [&](std::string_view name) {
    if (full_access && (name == ".git-credentials" || name == ".config/git/credentials")) return;
    for (auto& place : home_places(req, name)) out.files.push_back(std::move(place));
  };
  // A codex run needs nothing of claude's sign-in, as a claude run needs nothing of codex's.
  if (req.codex_home)
    for (const auto& c : claude_dirs(req)) add_if_new(out.files, join_path(c, ".credentials.json"));
  for (auto name : kSecretFilesHead) file(name);
  for (auto name : kCredentialFiles) file(name);
  for (const auto& f : req.container_logins) add_if_new(out.files, f);
  if (!full_access) {
    for (auto& f : git_credential_store_files(req.home, req.config_folder)) add_if_new(out.files, std::move(f));
    for (auto& f : repository_store_files(req)) add_if_new(out.files, std::move(f));
  }
  return out;
}

std::vector<std::string> hidden_by_name(const SandboxRequest& req) {
  const CredentialStores stores = credential_stores(req);
  std::vector<std::string> out = stores.folders;
  out.insert(out.end(), stores.files.begin(), stores.files.end());
  for (const auto* folder : {&req.gnupg_folder, &req.lock_folder})
    if (*folder) add_if_new(out, **folder);
  for (const auto* folder : {&req.desktop_folder, &req.desktop_log_folder})
    if (!folder->empty()) add_if_new(out, *folder);
  if (!(req.broad && req.full_access)) {
    const std::string ssh = join_path(req.home, ".ssh");
    for (const auto& name : fs::folder_names(ssh)) {
      const bool readable = name.ends_with(".pub") ||
                            std::find(kSshReadableFiles.begin(), kSshReadableFiles.end(), name) != kSshReadableFiles.end();
      if (!readable) out.push_back(join_path(ssh, name));
    }
  }
  const std::regex password_manager{std::string(kPasswordManagerPattern)};
  for (auto folder : kPasswordManagerFolders)
    for (const auto& name : fs::folder_names(join_path(req.home, folder)))
      if (std::regex_search(name, password_manager)) out.push_back(join_path(join_path(req.home, folder), name));
  return out;
}

std::vector<std::string> present_credential_stores(const std::string& home) {
  SandboxRequest req;
  req.home = home;
  const CredentialStores stores = credential_stores(req);
  std::vector<std::string> out;
  for (const auto* list : {&stores.files, &stores.folders})
    for (const auto& path : *list) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      out.push_back(path_within(path, home) && !same_path(path, home) ? "~/" + path.substr(home.size() + 1) : path);
    }
  return out;
}

}  // namespace pellakin::sandbox
