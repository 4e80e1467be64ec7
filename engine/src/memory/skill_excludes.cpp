#include "engine/src/memory/skill_excludes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <optional>

#include "base/fs/exclude_file.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::memory {
namespace {

namespace wsfs = std::filesystem;

std::string header_of(std::string_view prefix) {
  return prefix.empty() ? "# Pellakin skill copies (local only)"
                        : fmt::format("# Pellakin skill copies in {} (local only)", prefix);
}

bool names_workspace_path(std::string_view line, std::string_view prefix) {
  if (!line.starts_with('/')) return false;
  line.remove_prefix(1);
  if (!line.starts_with(prefix)) return false;
  line.remove_prefix(prefix.size());
  return line == ".pellakin/" || line.starts_with(".claude/skills/") || line.starts_with(".agents/skills/");
}

struct Repository {
  wsfs::path top;
  wsfs::path common;  // the git folder that holds info/exclude
};

// A `.git` folder, or a `gitdir: PATH` file (a linked worktree or a submodule); a linked
// worktree's folder names the shared one in its `commondir` file.
std::optional<wsfs::path> git_folder_of(const wsfs::path& dot_git) {
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  wsfs::path folder = dot_git;
  if (S_ISREG(st.st_mode)) {
    auto text = fs::read_file(dot_git);
    if (!text) return std::nullopt;
    std::string_view line = text::trim_end(*text);
    if (!line.starts_with("gitdir: ")) return std::nullopt;
    folder = wsfs::path(std::string(line.substr(8)));
    if (folder.is_relative()) folder = dot_git.parent_path() / folder;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  if (auto common = fs::read_file(folder / "commondir")) {
    wsfs::path shared(std::string(text::trim_end(*common)));
    folder = shared.is_relative() ? folder / shared : shared;
  }
  return folder.lexically_normal();
}

std::optional<Repository> repository_of(const wsfs::path& workspace) {
  for (wsfs::path at = workspace.lexically_normal(); !at.empty(); at = at.parent_path()) {
    if (auto common = git_folder_of(at / ".git")) return Repository{at, *common};
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::string skill_exclude_text(std::string_view exclude, std::string_view prefix, const std::vector<std::string>& names) {
  const std::string header = header_of(prefix);
  std::string out;
  bool in_block = false;
  for (std::string_view line : text::split_lines(exclude)) {
    if (line == header) {
      in_block = true;
      continue;
    }
    if (in_block && names_workspace_path(line, prefix)) continue;
    in_block = false;
    out.append(line);
    out.push_back('\n');
  }
  out += header + "\n";
  out += fmt::format("/{}.pellakin/\n", prefix);
  for (const auto& root : {".claude/skills/", ".agents/skills/"})
    for (const auto& name : names) out += fmt::format("/{}{}{}/\n", prefix, root, name);
  return out;
}

Status exclude_skill_copies(const wsfs::path& workspace, const std::vector<std::string>& names) {
  auto repository = repository_of(workspace);
  if (!repository) return {};
  std::string prefix = workspace.lexically_normal().lexically_relative(repository->top).generic_string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty() && !prefix.ends_with('/')) prefix.push_back('/');

  // The user's own lines stay whole: a file too large to read whole is left as it is, and said.
  const std::string common = repository->common.string();
  if (int err = fs::rewrite_exclude_file(
          common, [&](std::string_view current) { return skill_exclude_text(current, prefix, names); },
          process::children_mode(0666), process::children_mode(0777)))
    return fail(fs::exclude_file_error(common, err));
  return {};
}

}  // namespace pellakin::memory
