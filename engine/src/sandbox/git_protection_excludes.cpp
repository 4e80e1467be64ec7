#include "engine/src/sandbox/git_protection_excludes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/fs/exclude_file.hpp"
#include "base/fs/file_info.hpp"
#include "base/fs/regular_file.hpp"
#include "base/process/process.hpp"
#include "base/text/line_split.hpp"
#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

namespace {

std::optional<std::string> small_file(const std::string& path) {
  auto text = fs::read_regular_file_within(path, 4096);
  if (!text || !*text) return std::nullopt;
  std::string out = std::move(**text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What a name is now: still as the walls made it (an empty file, a "commondir" reading ".", an
// empty folder), missing, or the user's (anything else, a link too).
enum class Form { placeholder, missing, users };

Form form_of(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Form::missing;
  if (folder) return S_ISDIR(st.st_mode) && is_empty_folder(path) ? Form::placeholder : Form::users;
  if (!S_ISREG(st.st_mode)) return Form::users;
  if (st.st_size == 0) return Form::placeholder;
  const std::string_view name = last_component(path);
  if (name == "commondir") return small_file(path) == "." ? Form::placeholder : Form::users;
  // The engine's claude settings and state files are made holding an empty object, a root's MCP
  // servers file holding none.
  if (name == ".mcp.json") return is_made_mcp_placeholder(path) ? Form::placeholder : Form::users;
  return name.ends_with(".json") && small_file(path) == "{}" ? Form::placeholder : Form::users;
}

// A path from the work tree's top as a pattern that names only it: git's special characters
// (and spaces, which git drops at a line's end) escaped.
std::optional<std::string> pattern_of(std::string_view relative, bool folder) {
  std::string out = "/";
  for (char c : relative) {
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ') out.push_back('\\');
    out.push_back(c);
  }
  if (folder) out.push_back('/');
  return out;
}

// The path a line names from the work tree's top, and whether it names a folder.
std::optional<std::pair<std::string, bool>> path_of(std::string_view line) {
  if (!line.starts_with('/') || line.size() < 2) return std::nullopt;
  bool folder = line.ends_with('/');
  std::string_view body = line.substr(1, line.size() - 1 - (folder ? 1 : 0));
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out.push_back(body[i]);
  }
  if (out.empty() || out.front() == '/' || out.find("/../") != std::string::npos || out.starts_with("../") || out == "..")
    return std::nullopt;
  return std::pair(out, folder);
}

// The git folder a ".git" entry leads to (itself, or what its gitfile names), then the folder
// its "commondir" names: the one whose info/exclude git reads for that work tree.
std::optional<std::string> common_folder_of(const std::string& dot_git) {
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::string folder = dot_git;
  if (S_ISREG(st.st_mode)) {
    auto text = small_file(dot_git);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    std::string named = text->substr(8);
    folder = named.starts_with('/') ? named : join_path(parent_folder(dot_git).value_or("/"), named);
  } else if (!S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  folder = normalize_lexically(folder);
  if (auto common = small_file(join_path(folder, "commondir")); common && !common->empty() && *common != ".")
    folder = normalize_lexically(common->starts_with('/') ? *common : join_path(folder, *common));
  return canonicalize_lenient(folder);
}

// The git folder a linked worktree's gitfile leads to where its repository records the work tree
// as its own (the folder lies in the repository's "worktrees" and its "gitdir" names this
// gitfile back), so a gitfile a run rewrote leads the engine's write nowhere outside the roots:
// that record is git's, in a folder the run cannot write.
std::optional<std::string> recorded_worktree_repository(const std::string& dot_git) {
  auto text = small_file(dot_git);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string named = text->substr(8);
  const std::string folder =
      canonicalize_lenient(normalize_lexically(named.starts_with('/') ? named : join_path(parent_folder(dot_git).value_or("/"), named)));
  auto back = small_file(join_path(folder, "gitdir"));
  if (!back || !same_path(canonicalize_lenient(normalize_lexically(*back)), canonicalize_lenient(dot_git))) return std::nullopt;
  auto common = common_folder_of(dot_git);
  auto above = parent_folder(folder);
  if (!common || !above || !same_path(*above, join_path(*common, "worktrees"))) return std::nullopt;
  return common;
}

bool held_folder(const std::string& folder, const std::vector<std::string>& held) {
  return std::any_of(held.begin(), held.end(), [&](const std::string& h) { return same_path(h, folder); });
}

struct Repository {
  std::string common;               // the git folder holding info/exclude
  std::vector<std::string> trees;   // its work trees' tops
  std::vector<std::string> wanted;  // lines for placeholders found now
  std::vector<std::string> making;  // of those, the names about to be made (missing still)
};

void add_tree(Repository& repo, const std::string& top) {
  if (std::none_of(repo.trees.begin(), repo.trees.end(), [&](const std::string& t) { return same_path(t, top); }))
    repo.trees.push_back(top);
}

// The work trees git records for a repository: the folder around a ".git" folder, and each
// linked worktree's (its "gitdir" names the worktree's gitfile).
Repository repository_at(const std::string& common) {
  Repository repo{common, {}, {}, {}};
  if (last_component(common) == ".git")
    if (auto top = parent_folder(common)) add_tree(repo, *top);
  const std::string worktrees = join_path(common, "worktrees");
  for (const auto& name : fs::folder_names(worktrees)) {
    auto gitfile = small_file(join_path(join_path(worktrees, name), "gitdir"));
    if (gitfile && gitfile->starts_with('/'))
      if (auto top = parent_folder(normalize_lexically(*gitfile))) add_tree(repo, canonicalize_lenient(*top));
  }
  return repo;
}

// The line for `placeholder` and the repository whose work tree lists it: the nearest folder
// above it with a ".git" entry. Nothing for a name inside a git folder, or where that entry
// leads to a git folder the request does not hold. `making`: a missing name about to be made
// (a folder or not) gets its line too.
struct Found {
  std::string common;
  std::string top;
  std::string line;
};

std::optional<Found> find_line(const std::string& placeholder, const std::vector<std::string>& held,
                               std::optional<bool> making = std::nullopt) {
  struct stat st {};
  bool folder = false;
  if (::lstat(placeholder.c_str(), &st) == 0) {
    folder = S_ISDIR(st.st_mode);
    if (form_of(placeholder, folder) != Form::placeholder) return std::nullopt;
  } else if (making) {
    folder = *making;
  } else {
    return std::nullopt;
  }
  for (auto top = parent_folder(placeholder); top; top = parent_folder(*top)) {
    const std::string dot_git = join_path(*top, ".git");
    if (::lstat(dot_git.c_str(), &st) != 0) continue;
    auto common = common_folder_of(dot_git);
    if (!common || !held_folder(*common, held)) return std::nullopt;
    std::string relative = placeholder.substr(top->size() + (top->ends_with('/') ? 0 : 1));
    for (const auto& part : path_components(relative))
      if (part == ".git") return std::nullopt;
    auto line = pattern_of(relative, folder);
    if (!line) return std::nullopt;
    return Found{*common, *top, *line};
  }
  return std::nullopt;
}

// What the name is across the repository's work trees: the user's where it is so in any of them,
// else a placeholder where it is one in any, else missing.
Form form_in_trees(const std::pair<std::string, bool>& named, const Repository& repo) {
  Form out = Form::missing;
  for (const auto& top : repo.trees) {
    const Form f = form_of(join_path(top, named.first), named.second);
    if (f == Form::users) return f;
    if (f == Form::placeholder) out = f;
  }
  return out;
}

// Kept while it is a placeholder in some work tree of the repository (or about to be made) and
// the user's in none.
bool still_placeholder(const std::string& line, const Repository& repo) {
  auto named = path_of(line);
  if (!named) return false;
  const Form f = form_in_trees(*named, repo);
  return f == Form::placeholder ||
         (f == Form::missing && std::find(repo.making.begin(), repo.making.end(), line) != repo.making.end());
}

// The exclude text the repository wants, given what its file holds now.
std::string wanted_text(const Repository& repo, const std::string& current) {
  std::vector<std::string> lines;
  auto keep = [&](const std::string& line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end() && still_placeholder(line, repo)) lines.push_back(line);
  };
  for (const auto& line : placeholder_lines(current)) keep(line);
  for (const auto& line : repo.wanted) keep(line);
  return placeholder_exclude_text(current, lines);
}

// One writer at a time: the walls of several runs are made side by side.
std::mutex writing;

// The engine's other writers of this file (the skill copies' lines, the repository map's) go
// through the same writer and lock: a read, change and write of one never drops another's lines.
void write_block(const Repository& repo) {
  (void)fs::rewrite_exclude_file(
      repo.common, [&](std::string_view current) { return wanted_text(repo, std::string(current)); },
      process::children_mode(0666), process::children_mode(0777));
}

}  // namespace

std::vector<std::string> placeholder_lines(std::string_view exclude) {
  std::vector<std::string> out;
  bool in_block = false;
  for (std::string_view line : text::split_lines(exclude)) {
    if (line == kPlaceholdersHeader) {
      in_block = true;
    } else if (line == kPlaceholdersEnd) {
      in_block = false;
    } else if (in_block && line.starts_with('/')) {
      out.emplace_back(line);
    }
  }
  return out;
}

std::string placeholder_exclude_text(std::string_view exclude, const std::vector<std::string>& lines) {
  std::string block;
  if (!lines.empty()) {
    block = std::string(kPlaceholdersHeader) + "\n";
    for (const auto& line : lines) block += line + "\n";
    block += std::string(kPlaceholdersEnd) + "\n";
  }
  std::string out;
  bool in_block = false, placed = false;
  for (std::string_view line : text::split_lines(exclude)) {
    if (line == kPlaceholdersHeader) {
      in_block = true;
      // In its place: other blocks of the engine's stay where they are too.
      if (!placed) out += block;
      placed = true;
      continue;
    }
    if (in_block) {
      // A block whose end was taken away ends at the first line that names no path.
      if (line == kPlaceholdersEnd) {
        in_block = false;
        continue;
      }
      if (line.starts_with('/')) continue;
      in_block = false;
    }
    out.append(line);
    out.push_back('\n');
  }
  if (!placed && lines.empty()) return std::string(exclude);
  if (!placed) out += block;
  return out;
}

// A name with `making` set is about to be made, a folder or not.
struct Named {
  std::string path;
  std::optional<bool> making;
};

void write_lines(const SandboxRequest& req, const std::vector<Named>& names, bool every_held) {
  const auto held = every_git_folder(req);
  std::vector<Repository> repos;
  auto repo_for = [&](const std::string& common) -> Repository& {
    for (auto& r : repos)
      if (same_path(r.common, common)) return r;
    repos.push_back(repository_at(common));
    return repos.back();
  };
  // Every held repository's block is looked at, so that a name filled since leaves it.
  for (const auto& g : every_held ? held : std::vector<std::string>{}) {
    if (parent_folder(g) && last_component(*parent_folder(g)) == "worktrees") continue;
    if (auto common = small_file(join_path(g, "commondir")); common && *common != ".") continue;
    repo_for(g);
  }
  for (const auto& n : names) {
    auto found = find_line(n.path, held, n.making);
    if (!found) continue;
    Repository& repo = repo_for(found->common);
    add_tree(repo, found->top);
    repo.wanted.push_back(found->line);
    if (n.making) repo.making.push_back(found->line);
  }
  std::lock_guard one_at_a_time(writing);
  for (const auto& repo : repos) write_block(repo);
}

void exclude_placeholders(const SandboxRequest& req, const std::vector<std::string>& placeholders) {
  std::vector<Named> names;
  for (const auto& p : placeholders) names.push_back({p, std::nullopt});
  write_lines(req, names, true);
}

void exclude_before_making(const SandboxRequest& req, const std::vector<std::string>& folders,
                           const std::vector<std::string>& files) {
  std::vector<Named> names;
  for (const auto& f : folders) names.push_back({f, true});
  for (const auto& f : files) names.push_back({f, false});
  write_lines(req, names, false);
}

void prune_placeholder_lines(const std::string& folder) {
  auto common = work_tree_repository(folder);
  if (!common) return;
  const Repository repo = repository_at(*common);
  // Only a line that hides a user's file goes: one whose name is missing everywhere may be for a
  // stand-in walls are about to make (its line written first), which would then show.
  auto users_in_none = [&](const std::string& line) {
    auto named = path_of(line);
    return named && form_in_trees(*named, repo) != Form::users;
  };
  std::lock_guard one_at_a_time(writing);
  (void)fs::rewrite_exclude_file(
      repo.common,
      [&](std::string_view current) {
        std::vector<std::string> lines;
        for (auto& line : placeholder_lines(current))
          if (std::find(lines.begin(), lines.end(), line) == lines.end() && users_in_none(line))
            lines.push_back(std::move(line));
        return placeholder_exclude_text(current, lines);
      },
      process::children_mode(0666), process::children_mode(0777));
}

std::optional<std::string> work_tree_repository(const std::string& folder) {
  // As git finds it: the nearest folder up with a ".git" entry (a workspace in a subfolder of its
  // repository). A folder a run may write can lie between (an extra folder holding the workspace):
  // a ".git" folder planted there only leads the write into a folder the run writes already, a
  // gitfile counts only where its repository records the worktree, and a link ends the walk.
  for (std::optional<std::string> top = canonicalize_lenient(folder); top; top = parent_folder(*top)) {
    const std::string dot_git = join_path(*top, ".git");
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) return canonicalize_lenient(dot_git);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return recorded_worktree_repository(dot_git);
  }
  return std::nullopt;
}

void exclude_root_placeholders(const std::string& work_tree) {
  SandboxRequest req;
  const std::string top = canonicalize_lenient(work_tree);
  req.roots = {top};
  // A linked worktree's lines are in its repository's exclude file, which every work tree of it
  // reads: each line stays while a stand-in of any of them still needs it (still_placeholder).
  req.git_folders = {work_tree_repository(top).value_or(join_path(top, ".git"))};
  std::vector<std::string> placeholders = joined(top, kRootSettingsFolders);
  for (auto& file : joined(top, kRootSettingsFiles)) placeholders.push_back(std::move(file));
  exclude_placeholders(req, placeholders);
}

}  // namespace pellakin::sandbox
