#include "engine/src/coding_git/hook_steps_remote.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "base/fs/beneath.hpp"
#include "base/fs/write_all.hpp"
#include "base/process/command_output.hpp"
#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_transport.hpp"

namespace pellakin::coding_git {

namespace {

using namespace std::chrono_literals;

constexpr auto served_fetch_limit = 60s;

// The served folder lies in a git folder a run may change: each file is written from the
// folder's own descriptor, its folders made on the way, and no link is followed.
bool write_served_file(const std::string& served, std::string_view relative, std::string_view text) {
  auto fd = fs::open_below_path(served, relative,
                                {.flags = O_WRONLY | O_CREAT | O_TRUNC, .mode = 0644, .create_folders = true});
  return fd && fs::write_all(fd->get(), text);
}

}  // namespace

HookRemote::~HookRemote() {
  if (folder.empty()) return;
  const std::filesystem::path made(folder);
  UniqueFd above(::open(made.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (above) (void)fs::remove_tree_beneath(above.get(), made.filename().string());
}

HookEnv served_remote_env(const std::string& served, const std::vector<std::string>& addresses) {
  std::vector<std::string> once;
  for (const auto& a : addresses)
    if (!a.empty() && std::find(once.begin(), once.end(), a) == once.end()) once.push_back(a);
  HookEnv env;
  for (std::size_t i = 0; i < once.size(); ++i) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), "url." + served + ".insteadOf");
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), once[i]);
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(once.size()));
  return env;
}

std::pair<std::string, std::string> served_refs(std::string_view tracking, const std::string& remote,
                                                const std::string& head) {
  const std::string prefix = "refs/remotes/" + remote + "/";
  std::string packed = "# pack-refs with: sorted \n";
  std::vector<std::string> lines;
  for (std::string_view line : text::split_lines(tracking)) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view id = line.substr(0, space), name = text::trim(line.substr(space + 1));
    if (!name.starts_with(prefix) || name == prefix + "HEAD") continue;
    lines.push_back(fmt::format("{} refs/heads/{}\n", id, name.substr(prefix.size())));
  }
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  for (const auto& l : lines) packed += l;
  std::string branch = head.starts_with(prefix) ? head.substr(prefix.size()) : std::string("main");
  return {packed, "ref: refs/heads/" + branch + "\n"};
}

rt::Task<std::optional<HookRemote>> serve_remote_to_hooks(std::string folder, std::vector<std::string> leading,
                                                          std::string remote, std::string address) {
  // What the remote holds now, as the app's Fetch takes it.
  process::Command fetch = git_transport_command(folder, leading, false, address);
  fetch.args({"fetch", "-q", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "--", remote});
  auto fetched = co_await process::command_output(std::move(fetch), served_fetch_limit);
  if (!fetched || !fetched->success()) co_return std::nullopt;

  std::vector<std::string> refs_args = {"for-each-ref", "--format=%(objectname) %(refname)", "refs/remotes/" + remote + "/"};
  auto tracking = co_await git_output_text(folder, leading, std::move(refs_args));
  std::vector<std::string> head_args = {"symbolic-ref", "-q", "refs/remotes/" + remote + "/HEAD"};
  auto head = co_await git_output_text(folder, leading, std::move(head_args));
  std::vector<std::string> common_args = {"rev-parse", "--path-format=absolute", "--git-common-dir"};
  auto common = co_await git_output_text(folder, leading, std::move(common_args));
  std::vector<std::string> url_args = {"config", "--get-all", "remote." + remote + ".url"};
  auto written = co_await git_output_text(folder, leading, std::move(url_args));
  if (!tracking || !common || text::trim(*common).empty()) co_return std::nullopt;

  // In the repository's own git folder: the hook's walls show it at the same path (and let the
  // hook's own push land there), and no other run's walls hold it.
  const std::string common_dir(text::trim(*common));
  std::string pattern = common_dir + "/pellakin-hook-remote-XXXXXX";
  if (!::mkdtemp(pattern.data())) co_return std::nullopt;
  HookRemote served(pattern);
  UniqueFd at(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) co_return std::nullopt;
  for (const char* sub : {"refs/heads", "refs/tags"})
    if (!fs::open_folder_beneath(at.get(), sub, true, 0755)) co_return std::nullopt;
  auto [packed, head_file] = served_refs(*tracking, remote, head ? std::string(text::trim(*head)) : std::string());
  const std::string objects = (std::filesystem::path(common_dir) / "objects").string();
  if (!write_served_file(pattern, "config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n") ||
      !write_served_file(pattern, "HEAD", head_file) || !write_served_file(pattern, "packed-refs", packed) ||
      !write_served_file(pattern, "objects/info/alternates", objects + "\n"))
    co_return std::nullopt;

  std::vector<std::string> addresses = {address};
  if (written)
    for (const auto& line : non_blank_lines(*written)) addresses.emplace_back(text::trim(line));
  served.env = served_remote_env(pattern, addresses);
  co_return std::optional<HookRemote>(std::move(served));
}

}  // namespace pellakin::coding_git
