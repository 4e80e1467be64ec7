#include "engine/src/sandbox/refused_writes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto/siphash.hpp"
#include "base/fs/fd.hpp"
#include "base/text/first_names.hpp"
#include "base/text/split.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/credential_stores.hpp"
#include "engine/src/sandbox/exec/registry_logins.hpp"
#include "engine/src/sandbox/git_program_keys.hpp"
#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"

namespace pellakin::sandbox {

namespace {

constexpr std::size_t kMostJournalBytes = 2 << 20;
constexpr std::size_t kMostConfigNotices = 8;
constexpr std::size_t kMostFilesNamed = 10;
// A few names are enough to recognise what ran.
constexpr std::size_t kMostProgramsNamed = 3;

// A file the user may change on the host: there, regular, writable to them, on a writable disk.
bool user_may_change_file(const std::string& path) {
  struct stat st {};
  struct statvfs disk {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) == 0 &&
         ::statvfs(path.c_str(), &disk) == 0 && !(disk.f_flag & ST_RDONLY);
}

bool is_git_folder_at(const std::string& folder) {
  struct stat head {}, objects {};
  return ::lstat(join_path(folder, "HEAD").c_str(), &head) == 0 &&
         ::stat(join_path(folder, "objects").c_str(), &objects) == 0 && S_ISDIR(objects.st_mode);
}

// The user's configuration `name` of the home as `path`, or the file it leads to where the user
// keeps it as a link (a dotfiles repository, GNU stow's layout): git's lock follows the link, so a
// run's rename lands on that file. Resolved by the engine from the user's name, never from the
// run's path; only a file of a configuration's own name, the one the walls keep the run's try for.
bool is_users_configuration_file(const std::string& path, const std::string& home, std::string_view name) {
  const std::string at = join_path(home, name);
  if (path == at) return true;
  if (last_component(path) != last_component(at)) return false;
  std::error_code ec;
  const auto leads_to = std::filesystem::canonical(at, ec);
  return !ec && path == leads_to.string();
}

bool is_global_git_configuration(const std::string& path, const std::string& home) {
  return !home.empty() && is_users_configuration_file(path, home, ".gitconfig");
}

// The user's own git configuration in the home, which `git config --global` writes.
bool is_users_git_configuration(const std::string& path, const std::string& home) {
  return is_global_git_configuration(path, home) ||
         (!home.empty() && is_users_configuration_file(path, home, ".config/git/config"));
}

// A rename onto a configuration file of a git folder or the user's own, with what the run tried
// there.
bool tried_git_configuration(const Refusal& r, const std::string& home) {
  if (r.kind != 'R') return false;
  if (is_users_git_configuration(r.path, home)) return true;
  const std::string_view name = last_component(r.path);
  if (name != "config" && name != "config.worktree") return false;
  const auto folder = parent_folder(r.path);
  return folder && is_git_folder_at(*folder);
}

using Entries = std::vector<GitConfigFileEntry>;

// A configuration's entries as git reads them, of the file or of `text`.
std::optional<Entries> config_entries(const std::string& file, const std::optional<std::string>& text) {
  return git_config_file_entries(file, text, {"--list"});
}

// What the user runs to make the change: `git config` in the repository's folder (none for the
// user's own configuration, named by its scope).
struct ConfigChange {
  std::string file, folder, key, value;
  std::string scope;  // "--worktree ", "--global ", "--file <file> "
  bool removed = false;
  bool users = false;  // the user's own configuration, read by every repository's git
};

std::string config_notice(const ConfigChange& c) {
  const std::string where = c.folder.empty() ? "" : " in " + c.folder;
  // The run's key and value may hold any character, a line feed too: shown on one line, and no
  // command is offered that would not set what was shown.
  const std::string key = text::replace_controls(c.key, "?"), value = text::replace_controls(c.value, "?");
  const bool plain = key == c.key && value == c.value;
  if (c.removed)
    return plain ? fmt::format("This run tried to remove {} from {}, which the sandbox keeps as you left it, so it is "
                               "still set; if you want it removed, run `git config {}--unset-all {}`{} yourself.",
                               key, c.file, c.scope, key, where)
                 : fmt::format("This run tried to remove {} from {}, which the sandbox keeps as you left it, so it is "
                               "still set; if you want it removed, remove it yourself with `git config`{}.",
                               key, c.file, where);
  const std::string tried = fmt::format("This run tried to set {} to {} in {}, which the sandbox keeps as you left it, "
                                        "so it is not set",
                                        key, value.empty() ? "an empty value" : value, c.file);
  // Every repository's git, the engine's outside the walls too, would run or follow such a value
  // as the user: no ready command for it.
  if (c.users && program_naming_key(c.key))
    return tried + ": the value names a program, or settings, that git would run or read as you, outside the "
                   "sandbox; set it yourself only if you know it to be yours.";
  if (c.users && remote_redirect_key(c.key))
    return tried + ": it redirects your remotes' addresses, so git would fetch from and push to where this run "
                   "chose, as you, outside the sandbox; set it yourself only if you know it to be yours.";
  if (!plain) return tried + "; if you want it, set it yourself with `git config`" + where + ".";
  return fmt::format("{}; if you want it, run `git config {}{} {}`{} yourself.", tried, c.scope, c.key,
                     text::shell_word(c.value), where);
}

// The folder the user runs git in for the git folder `git_folder`.
std::string repository_folder(const std::string& git_folder) {
  return last_component(git_folder) == ".git" ? parent_folder(git_folder).value_or(git_folder) : git_folder;
}

// The changes the run's configuration makes to the held file's: each key and value it adds, each
// key it drops; none where either cannot be read.
std::optional<std::vector<ConfigChange>> config_changes(const Refusal& r, const std::string& home) {
  std::vector<ConfigChange> out;
  auto held = config_entries(r.path, std::nullopt);
  auto tried = config_entries(r.path, r.content);
  if (!held || !tried) return std::nullopt;
  ConfigChange base;
  base.file = r.path;
  if (is_global_git_configuration(r.path, home)) {
    base.scope = "--global ";
    base.users = true;
  } else if (is_users_git_configuration(r.path, home)) {
    base.scope = "--file " + text::shell_word(r.path) + " ";
    base.users = true;
  } else {
    base.folder = repository_folder(parent_folder(r.path).value_or("/"));
    if (last_component(r.path) == "config.worktree") base.scope = "--worktree ";
  }
  for (const auto& entry : *tried) {
    if (std::find(held->begin(), held->end(), entry) != held->end()) continue;
    ConfigChange c = base;
    c.key = entry.key;
    c.value = entry.value;
    out.push_back(std::move(c));
  }
  std::set<std::string> dropped;
  for (const auto& [key, value] : *held) {
    const bool kept = std::any_of(tried->begin(), tried->end(), [&](const auto& e) { return e.key == key; });
    if (kept || !dropped.insert(key).second) continue;
    ConfigChange c = base;
    c.key = key;
    c.removed = true;
    out.push_back(std::move(c));
  }
  return out;
}

// A repository's own lists of what git leaves out of its status, how it treats each file and
// which parents it gives commits ("info/exclude", "info/attributes", "info/grafts" of a git
// folder): a run's line there could hide its files or changes from the user's review.
bool is_git_list(const std::string& path) {
  const std::string_view name = last_component(path);
  if (name != "exclude" && name != "attributes" && name != "grafts") return false;
  const auto info = parent_folder(path);
  if (!info || last_component(*info) != "info") return false;
  const auto git = parent_folder(*info);
  return git && is_git_folder_at(*git);
}

// The sentence naming the lists at `paths` the walls held.
std::optional<std::string> git_lists_notice(const std::vector<std::string>& paths) {
  text::FirstNames named{kMostFilesNamed};
  for (const auto& path : paths) named.add(path);
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1;
  return fmt::format("The sandbox keeps {} as you left {}, so this run did not change {}: a line there could hide a "
                     "run's files from your review; add the lines yourself if you want them.",
                     fmt::join(named.names, ", "), one ? "it" : "them", one ? "it" : "them");
}

// The git folder whose objects folder holds `path` in its "info", or none.
std::optional<std::string> objects_info_git_folder(const std::string& path) {
  const auto info = parent_folder(path);
  if (!info || last_component(*info) != "info") return std::nullopt;
  const auto objects = parent_folder(*info);
  if (!objects || last_component(*objects) != "objects") return std::nullopt;
  auto git = parent_folder(*objects);
  if (!git || !is_git_folder_at(*git)) return std::nullopt;
  return git;
}

// Where git reads objects besides its own: not git's upkeep, but a run's try to point the
// repository at objects of its choosing.
bool is_alternates_name(std::string_view name) { return name == "alternates" || name == "http-alternates"; }

// What git's upkeep (`git gc`, `git maintenance`, `git commit-graph write`) writes in a git folder:
// the commit graph and the pack list beside the objects, and the lists a dumb transport reads. The
// walls hold them, as git takes the commit graph's parents without reading the commits; the git
// folder, or none.
std::optional<std::string> git_upkeep_folder(const std::string& path) {
  const std::string_view name = last_component(path);
  auto folder = parent_folder(path);
  if (!folder) return std::nullopt;
  if (last_component(*folder) == "commit-graphs") folder = parent_folder(*folder);
  std::optional<std::string> git;
  if (folder && last_component(*folder) == "info") {
    auto up = parent_folder(*folder);
    if (up && last_component(*up) == "objects")
      git = parent_folder(*up);
    else if (name == "refs" || name.starts_with("refs_") || name == "rev-cache")
      git = up;
  }
  if (!git || !is_git_folder_at(*git)) return std::nullopt;
  return git;
}

// The git folder whose old remote files ("remotes/<name>", "branches/<name>") or their folder
// `path` names, or none.
std::optional<std::string> old_remotes_git_folder(const std::string& path) {
  auto at = std::optional<std::string>(path);
  for (int up = 0; at && up < 2; ++up, at = parent_folder(*at)) {
    const std::string_view name = last_component(*at);
    if (std::none_of(std::begin(kOldRemoteFolders), std::end(kOldRemoteFolders),
                     [&](std::string_view f) { return f == name; }))
      continue;
    if (auto git = parent_folder(*at); git && is_git_folder_at(*git)) return git;
  }
  return std::nullopt;
}

// The git folder a push into `path` was for: git's receiving side makes its quarantine folder
// ("objects/tmp_objdir-incoming-<x>") before it takes any object or ref, so every push of commits
// meets the walls there first. None for any other path.
std::optional<std::string> pushed_git_folder(const Refusal& r) {
  if (r.kind != 'N' || !last_component(r.path).starts_with("tmp_objdir-incoming-")) return std::nullopt;
  const auto objects = parent_folder(r.path);
  if (!objects || last_component(*objects) != "objects") return std::nullopt;
  auto git = parent_folder(*objects);
  if (!git || !is_git_folder_at(*git)) return std::nullopt;
  return git;
}

// What each refusal is told as, decided once.
enum class Told { configuration, list, upkeep, alternates, remotes, push, own_sandbox, file };
struct Sorted {
  const Refusal* refusal;
  Told told;
  std::string git_folder;  // for upkeep and alternates
};

std::vector<Sorted> sort_refusals(const std::vector<Refusal>& refusals, const std::string& home) {
  std::vector<Sorted> out;
  out.reserve(refusals.size());
  for (const auto& r : refusals) {
    if (r.kind == 'S') {
      out.push_back({&r, Told::own_sandbox, {}});
    } else if (tried_git_configuration(r, home)) {
      out.push_back({&r, Told::configuration, {}});
    } else if (is_git_list(r.path)) {
      out.push_back({&r, Told::list, {}});
    } else if (auto git = is_alternates_name(last_component(r.path)) ? objects_info_git_folder(r.path) : std::nullopt) {
      out.push_back({&r, Told::alternates, std::move(*git)});
    } else if (auto upkeep = git_upkeep_folder(r.path)) {
      out.push_back({&r, Told::upkeep, std::move(*upkeep)});
    } else if (auto remotes = old_remotes_git_folder(r.path)) {
      out.push_back({&r, Told::remotes, std::move(*remotes)});
    } else if (auto pushed = pushed_git_folder(r)) {
      out.push_back({&r, Told::push, std::move(*pushed)});
    } else {
      out.push_back({&r, Told::file, {}});
    }
  }
  return out;
}

// The git folders of the refusals told as `told`, each once.
std::vector<std::string> git_folders_told(const std::vector<Sorted>& sorted, Told told) {
  text::FirstNames folders{kMostFilesNamed};
  for (const auto& s : sorted)
    if (s.told == told) folders.add(s.git_folder);
  return std::move(folders.names);
}

// One sentence for each git folder whose upkeep files, and one for each whose alternates, the
// walls held.
std::vector<std::string> git_folder_notices(const std::vector<Sorted>& sorted) {
  std::vector<std::string> out;
  // A nested repository's folder is the run's to name: shown on one line, bounded.
  auto shown = [](const std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& git : folders) out.emplace_back(rt::shown_path(git), rt::shown_path(repository_folder(git)));
    return out;
  };
  for (const auto& [git, repository] : shown(git_folders_told(sorted, Told::upkeep)))
    out.push_back(fmt::format("The sandbox keeps {}/objects/info as you left it, so this run's git could not write its "
                              "commit graph or pack lists there (a run's commit graph could make git believe wrong "
                              "parents); run `git gc` in {} yourself if you want them.",
                              git, repository));
  for (const auto& [git, repository] : shown(git_folders_told(sorted, Told::alternates)))
    out.push_back(fmt::format("The sandbox keeps {}/objects/info/alternates as you left it, so this run could not point "
                              "the repository in {} at another folder's objects (git would take objects the run chose "
                              "there as your history's); add the folder yourself if you want git to read it.",
                              git, repository));
  for (const auto& [git, repository] : shown(git_folders_told(sorted, Told::remotes)))
    out.push_back(fmt::format("The sandbox keeps {0}/remotes and {0}/branches as you left them, so this run could not "
                              "name a remote there (git would fetch from and push to the address it named, at your "
                              "Fetch and Push in {1}); add the remote yourself with `git remote add` if you want it.",
                              git, repository));
  return out;
}

// One sentence for each repository outside the run's folders that its push could not write
// (git says only "unable to create temporary object directory"), with the pushes the user can
// make. Not where the user could not write there either: that refusal is git's own.
std::vector<std::string> push_notices(const std::vector<Sorted>& sorted, const RefusalPlace& place) {
  std::vector<std::string> out;
  for (const auto& git : git_folders_told(sorted, Told::push)) {
    const std::string repository = repository_folder(git);
    const bool in_root = std::any_of(place.roots.begin(), place.roots.end(),
                                     [&](const std::string& root) { return path_within(repository, root); });
    struct statvfs disk {};
    const std::string objects = join_path(git, "objects");
    if (in_root || ::access(objects.c_str(), W_OK | X_OK) != 0 || ::statvfs(objects.c_str(), &disk) != 0 ||
        (disk.f_flag & ST_RDONLY))
      continue;
    out.push_back(fmt::format("This run could not push to {0}: the repository lies outside this agent's folders, "
                              "where the sandbox lets its runs only read (git said \"unable to create temporary object "
                              "directory\"); push with the app's Push or from your terminal, or add {0} to the "
                              "agent's folders to let its runs push there.",
                              rt::shown_path(repository)));
  }
  return out;
}

// The programs of the run met in a sandbox of its own making, by name, each once.
std::optional<std::string> own_sandbox_notice(const std::vector<Sorted>& sorted) {
  text::FirstNames programs{kMostFilesNamed};
  for (const auto& s : sorted)
    // The program's file name is the run's to choose: shown as one clean, short name.
    if (s.told == Told::own_sandbox) programs.add(rt::sanitize_attachment_name(last_component(s.refusal->path)));
  if (programs.names.empty()) return std::nullopt;
  return fmt::format("This run tried to start a sandbox of its own ({}), which this agent's sandbox does not let work, "
                     "so the system refused it (\"Operation not permitted\"); run it without its own sandbox (a "
                     "browser with `--no-sandbox`, as headless Chrome in a test suite needs it) or switch this agent's "
                     "sandbox off for it.",
                     fmt::join(programs.names, ", "));
}

bool made_on_search_path(const Refusal& r, const RefusalPlace& place) {
  return r.kind == 'N' && std::any_of(place.search_path.begin(), place.search_path.end(),
                                      [&](const std::string& f) { return same_path(r.path, f); });
}

// The folders of the search path the run tried to make, each once.
std::optional<std::string> search_path_notice(const std::vector<Sorted>& sorted, const RefusalPlace& place) {
  text::FirstNames folders{kMostFilesNamed};
  for (const auto& s : sorted)
    if (s.told == Told::file && made_on_search_path(*s.refusal, place)) folders.add(s.refusal->path);
  if (folders.names.empty()) return std::nullopt;
  return fmt::format("The sandbox did not let this run make {}, a folder on your search path: a program put there "
                     "would run as you, outside the sandbox, the next time your shell or this app starts one by "
                     "its name; make the folder yourself if you want it.",
                     fmt::join(folders.names, ", "));
}

bool protected_in_home(const std::string& path, const std::string& home) {
  for (auto f : kProtectedFiles)
    if (path == join_path(home, f)) return true;
  for (auto f : kProtectedFolders)
    if (path_within(path, join_path(home, f))) return true;
  return false;
}

// Why the walls held `r`'s path, a file of the home.
std::string home_file_reason(const Refusal& r, const std::string& home) {
  if (protected_in_home(r.path, home)) return "a file your shell, git or other tools read or run as you";
  // One there as the run started is the workspace's, written in place: this one was missing then.
  const bool at_top = parent_folder(r.path) == home;
  if (at_top && (r.kind == 'N' || r.kind == 'W') &&
      std::find(kRepositoryTopFiles.begin(), kRepositoryTopFiles.end(), last_component(r.path)) != kRepositoryTopFiles.end())
    return "a file git reads at the top of the home's repository, missing as the run started, and the home's top "
           "takes no new name from a run: make it yourself (empty will do) and this agent's next runs write it in "
           "place";
  if (r.kind == 'N' && at_top)
    return "a new file at the home's top, where a run may make none, since a start file your shell runs could be "
           "made there";
  return "a file the sandbox holds";
}

std::optional<std::string> home_files_notice(const std::vector<Sorted>& sorted, const RefusalPlace& place) {
  const std::string& home = place.home;
  if (home.empty() || home == "/" ||
      std::none_of(place.roots.begin(), place.roots.end(), [&](const std::string& r) { return path_within(home, r); }))
    return std::nullopt;
  text::FirstNames named{kMostFilesNamed};
  std::set<std::string> seen;
  for (const auto& s : sorted) {
    const Refusal& r = *s.refusal;
    if (s.told != Told::file || !path_within(r.path, home) || r.path == home || made_on_search_path(r, place)) continue;
    // A settings folder a root holds is told as the run's try at it is.
    const bool settings = std::any_of(place.roots.begin(), place.roots.end(), [&](const std::string& root) {
      auto inside = [&](std::string_view f) { return path_within(r.path, join_path(root, f)); };
      return std::any_of(kRootSettingsFolders.begin(), kRootSettingsFolders.end(), inside) ||
             std::any_of(kRootSettingsFiles.begin(), kRootSettingsFiles.end(), inside);
    });
    if (!settings && seen.insert(r.path).second) named.add(fmt::format("{} ({})", r.path, home_file_reason(r, home)));
  }
  if (named.names.empty()) return std::nullopt;
  return fmt::format("The sandbox kept these files of your home as they were, so this run did not change them: {}; "
                     "change them yourself if you want these changes.",
                     named.text());
}

// The files of several names a run wrote, each given a copy of its own under the name it wrote.
std::optional<std::string> own_copies_notice(const std::vector<std::string>& copied) {
  text::FirstNames named{kMostFilesNamed};
  for (const auto& path : copied) named.add(path);
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1 && !named.more;
  return fmt::format("This run wrote {}, {} another name (a hard link, as `ln`, `cp -al` or a package store makes), so "
                     "the sandbox gave {} a copy of its own there and {} other names still hold what they held.",
                     named.text(), one ? "a file with" : "each a file with", one ? "it" : "each", one ? "its" : "their");
}

// The files a root run asked to give another user (tar -x and cp -a of root's keep an archive's or
// a file's owners), which root's walls have no id for: the run read only "Invalid argument".
std::optional<std::string> kept_owners_notice(const std::vector<std::string>& kept) {
  text::FirstNames named{kMostFilesNamed};
  for (const auto& path : kept) named.add(path);
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1 && !named.more;
  return fmt::format("This run could not give {} another owner (as root's `tar -x` and `cp -a` do with an archive's or a "
                     "copy's owners), since the sandbox lets a root run's files belong to root alone: {} root's, and "
                     "`tar --no-same-owner` or `cp -a --no-preserve=ownership` makes the same files without the error.",
                     named.text(), one ? "it is" : "they are");
}

// The files a run asked a set-id bit for (root's `tar -xp` keeps an archive's modes), which the
// walls refuse every run: the run read only "Operation not permitted".
std::optional<std::string> kept_set_ids_notice(const std::vector<std::string>& kept) {
  text::FirstNames named{kMostFilesNamed};
  for (const auto& path : kept) named.add(path);
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1 && !named.more;
  return fmt::format("This run could not set the set-user-ID or set-group-ID bit of {} (as `chmod u+s` and root's `tar "
                     "-xp` of an archive with such modes ask), since the sandbox lets no file of a run's take its "
                     "owner's or group's rights when another program runs it: {} the mode {} had, and `tar "
                     "--no-same-permissions` makes the same files without the error.",
                     named.text(), one ? "it keeps" : "they keep", one ? "it" : "they");
}

// The files of several names a run could not write, their folders taking no copy of their own.
std::optional<std::string> unplaced_copies_notice(const std::vector<std::string>& refused) {
  text::FirstNames named{kMostFilesNamed};
  for (const auto& path : refused) named.add(path);
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1 && !named.more;
  return fmt::format("This run could not write {}, {} another name (a hard link, as `ln`, `cp -al` or a package store "
                     "makes), since the sandbox writes such a file only on a copy of its own, which {} (read-only to "
                     "{} owner, as 0555 makes it) cannot take: make {} writable with `chmod u+w` and run that step "
                     "again, or switch this agent's sandbox off.",
                     named.text(), one ? "a file with" : "each a file with", one ? "its folder" : "their folders",
                     one ? "its" : "their", one ? "that folder" : "those folders");
}

// The packs a run gave a git folder outside its roots that the walls refused unchecked: their check
// against their index ran past its bound, as no honest pack's does.
std::optional<std::string> unchecked_packs_notice(const std::vector<std::string>& packs) {
  text::FirstNames named{kMostFilesNamed};
  for (const auto& path : packs) named.add(path);
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1 && !named.more;
  return fmt::format("The sandbox refused {} this run gave a repository outside its folders, since checking {} against "
                     "its index took far longer than any honest pack of {} size needs, so the git command that wrote "
                     "{} failed there; run that command in a terminal if it was meant.",
                     named.text(), one ? "it" : "each", one ? "its" : "that", one ? "it" : "them");
}

// What the walls hide by name in `home`: the credential stores (missing ones too), the container
// tools' registry logins there and the files they lead to, the ssh folder's keys and the
// password managers' entries. Each with the path it leads to, resolved once: the journal names
// the real file, so a write through a linked ~/.codex lands in the dotfiles folder it leads to.
struct HiddenPlace {
  std::string name, real;
};
std::vector<HiddenPlace> home_hidden_places(const std::string& home) {
  SandboxRequest req;
  req.home = home;
  req.container_logins = container_logins(req, std::nullopt, ::getuid());
  std::vector<HiddenPlace> out;
  for (auto& name : hidden_by_name(req)) {
    std::string real = canonicalize_lenient(name);
    out.push_back({std::move(name), std::move(real)});
  }
  return out;
}

// `path` as the user names it ("~/.npmrc"), bounded to one line, where it is one of the files
// of `home` the walls hide by name (there or not), lies in one, or is where one leads.
std::optional<std::string> credential_store_name(const std::string& path, const std::string& home,
                                                 const std::vector<HiddenPlace>& hidden) {
  auto in_home = [&](const std::string& p) { return path_within(p, home) && !same_path(p, home); };
  if (in_home(path) && (is_registry_login(path) || std::any_of(hidden.begin(), hidden.end(), [&](const HiddenPlace& h) {
                          return path_within(path, h.name);
                        })))
    return rt::shown_path("~/" + path.substr(home.size() + 1));
  for (const auto& h : hidden)
    if (h.real != h.name && in_home(h.name) && path_within(path, h.real))
      return rt::shown_path("~/" + h.name.substr(home.size() + 1) + path.substr(h.real.size()));
  return std::nullopt;
}

// The credential files of a layered home the run tried to write (`npm config set`, a login), which
// the walls hold where the home is the agent's layer: untold there by the home's files notice.
// Those the run was shown read-only (its own program's sign-in) are told apart: it read them.
std::vector<std::string> credential_writes_notices(const std::vector<Sorted>& sorted, const RefusalPlace& place,
                                                   const std::vector<HiddenPlace>& hidden) {
  const std::string& home = place.home;
  if (home.empty() || home == "/" ||
      std::any_of(place.roots.begin(), place.roots.end(), [&](const std::string& r) { return path_within(home, r); }))
    return {};
  if (std::none_of(sorted.begin(), sorted.end(), [](const Sorted& s) { return s.told == Told::file; })) return {};
  text::FirstNames kept{kMostFilesNamed}, read_only{kMostFilesNamed};
  std::set<std::string> seen;
  for (const auto& s : sorted) {
    if (s.told != Told::file) continue;
    const std::string& path = s.refusal->path;
    const bool shown = std::any_of(place.shown_read_only.begin(), place.shown_read_only.end(),
                                   [&](const std::string& f) { return same_path(path, f); });
    auto name = credential_store_name(path, home, hidden);
    if (!name && shown) name = rt::shown_path(path);
    if (name && seen.insert(*name).second) (shown ? read_only : kept).add(std::move(*name));
  }
  std::vector<std::string> out;
  auto one = [](const text::FirstNames& named) { return named.names.size() == 1 && !named.more; };
  if (!kept.names.empty())
    out.push_back(fmt::format("The sandbox keeps your credential files out of this run, so it could not change {}: run "
                              "what writes {} (a login, `npm config set`) yourself if you want {} changed.",
                              kept.text(), one(kept) ? "it" : "them", one(kept) ? "it" : "them"));
  if (!read_only.names.empty())
    out.push_back(fmt::format("The sandbox shows this run {} read-only, so it could not change {}: run what writes {} "
                              "(a login) yourself if you want {} changed.",
                              read_only.text(), one(read_only) ? "it" : "them", one(read_only) ? "it" : "them",
                              one(read_only) ? "it" : "them"));
  return out;
}

// The credential files of the home the run opened, of which the walls showed it nothing.
std::optional<std::string> hidden_reads_notice(const std::vector<std::string>& opened, const std::string& home,
                                               const std::vector<HiddenPlace>& hidden) {
  if (opened.empty() || home.empty() || home == "/") return std::nullopt;
  text::FirstNames named{kMostFilesNamed};
  std::set<std::string> seen;
  for (const auto& path : opened)
    if (auto name = credential_store_name(path, home, hidden); name && seen.insert(*name).second) named.add(std::move(*name));
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1 && !named.more;
  return fmt::format("The sandbox hid {} from this run, which read nothing of {}: your credential files stay out of "
                     "sandboxed runs, so a step that needs one (a private registry's install, a sign-in) fails "
                     "there; run that step yourself.",
                     named.text(), one ? "it" : "them");
}

}  // namespace

std::string refusal_journal(const std::string& data_folder, const std::string& agent_id, const std::string& folder,
                            bool make_folder) {
  const std::string own = cache_layers_folder(data_folder, agent_id);
  if (own.empty()) return {};
  if (make_folder) {
    std::error_code ec;
    if (std::filesystem::create_directories(own, ec)) std::filesystem::permissions(own, std::filesystem::perms::owner_all, ec);
  }
  crypto::SipHash13 h;
  h.write_str(canonicalize_lenient(folder));
  return join_path(own, fmt::format("refused-{:016x}.log", h.finish()));
}

namespace {

// The whole records of `text`, a journal's bytes from a record's start.
std::vector<Refusal> journal_records(const std::string& text) {
  std::vector<Refusal> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto line_end = text.find('\n', at);
    if (line_end == std::string::npos) break;
    const std::string_view head = std::string_view(text).substr(at, line_end - at);
    const auto first = head.find(' '), second = head.rfind(' ');
    if (head.size() < 5 || first != 1 || second == first) break;
    auto path_bytes = text::parse_integer<std::size_t>(head.substr(2, second - 2));
    auto content_bytes = text::parse_integer<std::size_t>(head.substr(second + 1));
    if (!path_bytes || !content_bytes || line_end + 1 + *path_bytes + *content_bytes > text.size()) break;
    Refusal r;
    r.kind = head[0];
    r.path = text.substr(line_end + 1, *path_bytes);
    r.content = text.substr(line_end + 1 + *path_bytes, *content_bytes);
    out.push_back(std::move(r));
    at = line_end + 1 + *path_bytes + *content_bytes;
  }
  return out;
}

// The journal's bytes from `from`, up to its bound; the caller holds its lock.
std::string journal_bytes(int fd, off_t from) {
  std::string text;
  char buf[1 << 16];
  for (ssize_t n; text.size() < kMostJournalBytes && (n = ::pread(fd, buf, sizeof buf, from)) > 0; from += n)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The same, read under its lock (whole records only).
std::string journal_text(int fd, off_t from) {
  if (!flock_waiting(fd, LOCK_SH)) return {};
  std::string text = journal_bytes(fd, from);
  (void)::flock(fd, LOCK_UN);
  return text;
}

}  // namespace

std::vector<Refusal> take_refusals(const std::string& journal) {
  UniqueFd fd(::open(journal.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  std::string text;
  {
    // The sandbox program appends under the same lock: nothing it writes falls between the read
    // and the emptying.
    if (::flock(fd.get(), LOCK_EX) != 0) return {};
    text = journal_bytes(fd.get(), 0);
    (void)!::ftruncate(fd.get(), 0);
    (void)::flock(fd.get(), LOCK_UN);
  }
  return journal_records(text);
}

void await_run_records(const std::string& journal, int program, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Opened for writing, so that only the look below is one the walls answer.
  UniqueFd fd(::open(journal.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, program, 0)));
  if (!ended && errno == ESRCH) return;  // ended and reaped: its walls recorded all
  UniqueFd grown(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!grown || ::inotify_add_watch(grown.get(), ("/proc/self/fd/" + std::to_string(fd.get())).c_str(), IN_MODIFY) < 0)
    return;
  // Where the answer will be: the journal's end before the look, under its lock.
  if (!flock_waiting(fd.get(), LOCK_SH)) return;
  const off_t from = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  (void)::flock(fd.get(), LOCK_UN);
  if (const int look = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); look >= 0) ::close(look);
  // Another run of the agent in this folder answers the look too, from its own walls.
  const std::string own = std::to_string(program);
  for (;;) {
    for (const Refusal& r : journal_records(journal_text(fd.get(), from)))
      if (r.kind == 'Y' && r.content == own) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd on[2] = {{grown.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (::poll(on, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    if (on[1].revents) return;  // its walls recorded all as it ended
    char drained[4096];
    while (::read(grown.get(), drained, sizeof drained) > 0) {
    }
  }
}

void note_left_running(const std::string& journal, const std::vector<LeftProgram>& ended) {
  if (journal.empty() || ended.empty()) return;
  std::string content;
  for (const auto& p : ended) content += fmt::format("{}{}{}{}{}{}", p.pid, '\0', p.start, '\0', p.name, '\0');
  const std::string record = fmt::format("L 0 {}\n", content.size()) + content;
  UniqueFd fd(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return;
  (void)!::write(fd.get(), record.data(), record.size());
  (void)::flock(fd.get(), LOCK_UN);
}

std::string programs_left_running(std::size_t count, const std::vector<std::string>& names, std::string_view by) {
  // A process names itself (at most 15 bytes, a character's cut ones too): shown on one line.
  text::FirstNames named{kMostProgramsNamed};
  // One that named itself "" is counted, not named.
  for (const auto& name : names)
    if (!name.empty()) named.add(text::replace_controls(text::lossy_utf8(name), "?"));
  const std::string which = named.names.empty() ? std::string() : " (" + named.text() + ")";
  return fmt::format("{} {} left running{}", count == 1 ? std::string("1 program") : fmt::format("{} programs", count),
                     by, which);
}

std::string left_running_notice(std::size_t count, const std::vector<std::string>& names) {
  return fmt::format("The sandbox ended {}, since nothing a sandboxed run starts outlives its turn; to keep a server or "
                     "watcher running, make it one of this agent's project scripts or start it in a terminal, or "
                     "switch this agent's sandbox off.",
                     programs_left_running(count, names, "this run"));
}

std::optional<std::string> unkept_ports_notice(const std::vector<Refusal>& refusals) {
  std::set<uint16_t> ports;
  for (const auto& r : refusals)
    if (r.kind == 'P')
      for (const auto& part : text::split(r.content, '\0'))
        if (auto port = text::parse_integer<uint16_t>(part); port && *port != 0) ports.insert(*port);
  if (ports.empty()) return std::nullopt;
  const bool one = ports.size() == 1;
  return fmt::format("The sandbox could not keep this run off the {} of your own {} on this computer ({}), since the "
                     "kernel here gives its walls no user notification: while {} down, a program of the run's may "
                     "listen there and get what is sent to it, its key included.",
                     one ? "port" : "ports", one ? "server" : "servers", fmt::join(ports, ", "),
                     one ? "that server is" : "one of those servers is");
}

std::vector<std::string> refusal_notices(const std::vector<Refusal>& journal, const RefusalPlace& place) {
  // A write given a copy of its own was carried out, and what was left running ended with the
  // walls; only the rest was refused.
  std::vector<Refusal> refusals;
  std::vector<std::string> copied, opened, unchecked, owners_kept, set_ids_kept, unplaced;
  std::set<std::pair<std::string_view, std::string_view>> left_running;
  std::vector<std::string> left_names;
  for (const auto& r : journal) {
    if (r.kind == 'C') {
      copied.push_back(r.path);
    } else if (r.kind == 'H') {
      opened.push_back(r.path);
    } else if (r.kind == 'K') {
      unchecked.push_back(r.path);
    } else if (r.kind == 'O') {
      owners_kept.push_back(r.path);
    } else if (r.kind == 'M') {
      set_ids_kept.push_back(r.path);
    } else if (r.kind == 'D') {
      unplaced.push_back(r.path);
    } else if (r.kind == 'P' || r.kind == 'Y') {
      continue;  // unkept_ports_notice; an answer to a look tells nothing
    } else if (r.kind == 'L') {
      // Each process once, however many looked at it.
      const auto parts = text::split(r.content, '\0');
      for (std::size_t at = 0; at + 2 < parts.size(); at += 3)
        if (left_running.emplace(parts[at], parts[at + 1]).second) left_names.emplace_back(parts[at + 2]);
    } else {
      refusals.push_back(r);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> told;
  const std::vector<Sorted> sorted = sort_refusals(refusals, place.home);
  std::vector<std::string> lists;
  for (const auto& s : sorted) {
    const Refusal& r = *s.refusal;
    if (s.told == Told::list) lists.push_back(r.path);
    if (s.told != Told::configuration || !user_may_change_file(r.path)) continue;
    const auto changes = config_changes(r, place.home);
    if (!changes) continue;
    // git rewrites the whole file to drop a section that is not there (`git branch -D` of a branch
    // with no settings): nothing was lost, but git's warning says the update failed.
    std::vector<std::string> notices;
    if (changes->empty())
      notices.push_back(fmt::format("This run's git rewrote {} with no setting changed (as `git branch -D` does for a "
                                    "branch with no settings), which the sandbox keeps as you left it, so nothing was "
                                    "lost and git's warning that the update failed needs nothing from you.",
                                    r.path));
    for (const auto& change : *changes) notices.push_back(config_notice(change));
    for (auto& text : notices) {
      if (out.size() == kMostConfigNotices) break;
      std::string notice = rt::redact_secrets(text);
      if (told.insert(notice).second) out.push_back(std::move(notice));
    }
  }
  if (auto named = git_lists_notice(lists)) out.push_back(rt::redact_secrets(*named));
  for (auto& notice : git_folder_notices(sorted)) out.push_back(rt::redact_secrets(notice));
  for (auto& notice : push_notices(sorted, place)) out.push_back(rt::redact_secrets(notice));
  if (auto own = own_sandbox_notice(sorted)) out.push_back(rt::redact_secrets(*own));
  if (auto folders = search_path_notice(sorted, place)) out.push_back(rt::redact_secrets(*folders));
  if (auto files = home_files_notice(sorted, place)) out.push_back(rt::redact_secrets(*files));
  if (auto copies = own_copies_notice(copied)) out.push_back(rt::redact_secrets(*copies));
  if (auto unwritten = unplaced_copies_notice(unplaced)) out.push_back(rt::redact_secrets(*unwritten));
  if (auto owners = kept_owners_notice(owners_kept)) out.push_back(rt::redact_secrets(*owners));
  if (auto set_ids = kept_set_ids_notice(set_ids_kept)) out.push_back(rt::redact_secrets(*set_ids));
  if (auto packs = unchecked_packs_notice(unchecked)) out.push_back(rt::redact_secrets(*packs));
  // The home's hidden names, each resolved once for both sentences (only where either may be told).
  const bool credentials_told = !opened.empty() || std::any_of(sorted.begin(), sorted.end(), [](const Sorted& s) {
    return s.told == Told::file;
  });
  const std::vector<HiddenPlace> hidden =
      credentials_told && !place.home.empty() && place.home != "/" ? home_hidden_places(place.home) : std::vector<HiddenPlace>{};
  for (auto& writes : credential_writes_notices(sorted, place, hidden)) out.push_back(rt::redact_secrets(writes));
  if (auto named = hidden_reads_notice(opened, place.home, hidden)) out.push_back(rt::redact_secrets(*named));
  if (!left_running.empty()) out.push_back(rt::redact_secrets(left_running_notice(left_running.size(), left_names)));
  return out;
}

}  // namespace pellakin::sandbox
