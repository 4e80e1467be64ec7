#include "engine/src/coding_git/made_repositories.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs/beneath.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/process/process.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/sandbox/git_program_keys.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"

namespace pellakin::coding_git {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMostConfigBytes = 4 << 20;

std::string canonical_root(const std::string& path) {
  std::error_code ec;
  auto c = stdfs::canonical(path, ec);
  return ec ? path : c.string();
}

std::optional<std::string> read_beneath(const std::string& root, const std::string& relative) {
  // Without waiting, and only a file: a run's FIFO in a configuration's place would hold the open.
  auto fd = fs::open_below_path(root, relative, {.flags = O_RDONLY | O_NONBLOCK});
  if (!fd) return std::nullopt;
  auto text = fs::plain_file_start(fd->get(), kMostConfigBytes);
  if (text && text->size() > kMostConfigBytes) return std::nullopt;
  return text;
}

bool write_beneath(const std::string& root, const std::string& relative, std::string_view text) {
  auto fd = fs::open_below_path(root, relative, {.flags = O_WRONLY | O_TRUNC});
  return fd && fs::write_all(fd->get(), text);
}

// git editing a file of the engine's own, with nothing of any repository's.
std::optional<std::string> config_file_git(const std::string& file, std::vector<std::string> args) {
  const std::string git = engine_program("git").value_or("/usr/bin/git");
  process::Command command(git);
  command.args({"config", "--file", file});
  command.args(args);
  command.cwd("/").env("GIT_CONFIG_NOSYSTEM", "1").env_remove("GIT_DIR").env_remove("GIT_CONFIG");
  process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = kMostConfigBytes;
  auto ran = process::run(std::move(command), options);
  if (!ran || !ran->status.success()) return std::nullopt;
  return ran->out;
}

// The program-naming keys taken out of one configuration file; none when it has none or could not
// be read or written.
std::vector<std::string> strip_file(const std::string& root, const std::string& relative, const stdfs::path& scratch) {
  std::vector<std::string> taken;
  auto text = read_beneath(root, relative);
  if (!text || text->empty()) return taken;
  std::string copy = (scratch / "made-config-XXXXXX").string();
  int fd = ::mkstemp(copy.data());
  if (fd < 0) return taken;
  const bool written = fs::write_all(fd, *text);
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{copy};
  if (!written) return taken;
  auto names = config_file_git(copy, {"-z", "--name-only", "--list"});
  if (!names) return taken;
  std::string_view rest = *names;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string key(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!key.empty() && sandbox::program_naming_key(key) && std::find(taken.begin(), taken.end(), key) == taken.end())
      taken.push_back(std::move(key));
  }
  if (taken.empty()) return taken;
  for (const auto& key : taken)
    if (!config_file_git(copy, {"--unset-all", key})) return {};
  auto edited = read_beneath(scratch.string(), stdfs::path(copy).filename().string());
  if (!edited || !write_beneath(root, relative, *edited)) return {};
  return taken;
}

}  // namespace

std::vector<std::string> git_folders_below(const std::string& root) {
  return sandbox::nested_git_for_next_walls(canonical_root(root)).folders;
}

rt::Task<Result<std::vector<std::string>>> listing_git_folders_below(const std::string& root) {
  auto promised = sandbox::promise_nested_git_until_run(canonical_root(root));
  return rt::run_blocking([promised] { return promised.searched().folders; });
}

rt::Task<MadeRepositories> hold_made_repositories(std::string root, std::vector<std::string> before,
                                                  stdfs::path scratch) {
  auto holding = rt::run_blocking([root = canonical_root(root), before = std::move(before), scratch] {
    MadeRepositories made;
    auto& lines = made.lines;
    std::error_code ec;
    stdfs::create_directories(scratch, ec);
    for (const auto& folder : git_folders_below(root)) {
      if (std::binary_search(before.begin(), before.end(), folder)) continue;
      const std::string relative = stdfs::path(folder).lexically_relative(root).string();
      if (relative.empty() || relative.starts_with("..")) continue;
      made.git_folders.push_back(folder);
      std::vector<std::string> taken;
      for (const char* name : {"config", "config.worktree"})
        for (auto& key : strip_file(root, relative + "/" + name, scratch)) taken.push_back(std::move(key));
      if (taken.empty()) continue;
      const std::string work_tree = stdfs::path(relative).filename() == ".git" ? stdfs::path(relative).parent_path().string()
                                                                              : relative;
      lines.push_back(fmt::format(
          "The run made a git repository at {} whose configuration named programs for git to start ({}): the engine took "
          "those keys out, so your own git status, diff or add in this folder starts none of them.",
          work_tree.empty() ? std::string(".") : work_tree, fmt::join(taken, ", ")));
    }
    return made;
  });
  auto held = co_await std::move(holding);
  co_return held ? std::move(*held) : MadeRepositories{};
}

}  // namespace pellakin::coding_git
