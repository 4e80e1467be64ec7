// The ancestry walk of a push: breadth-first from the new commit over all parents, reading
// commits through `git cat-file --batch`. Where a sandboxed run may write the workspace, that git
// runs inside the run's walls on the workspace's own objects: a link or alternates file the run
// plants there reaches no more than the run could read (a check before the walk could not hold,
// the run swaps the link after it). Elsewhere it runs in an empty repository that borrows the
// workspace's objects. An object is followed only when its bytes hash to its id, so a planted
// object cannot make a forced push look like a fast-forward.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <unordered_set>

#include "base/crypto/sha1.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/push_policy.hpp"
#include "engine/src/coding_git/relay_reader.hpp"
#include "engine/src/coding_git/relay_text.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::coding_git {
namespace {

using boost::asio::posix::stream_descriptor;

constexpr std::size_t walk_seen_limit = 20000;
constexpr uint64_t walk_commit_limit = 1048576;
constexpr auto walk_deadline = std::chrono::seconds(120);

bool hex40(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The parents of a well-formed commit, or nothing for an object that is not followed.
std::optional<std::vector<std::string>> commit_parents(std::string_view content) {
  auto next_line = [&content]() -> std::optional<std::string_view> {
    if (content.empty()) return std::nullopt;
    auto newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
    return line;
  };
  auto tree = next_line();
  if (!tree || !tree->starts_with("tree ") || !hex40(tree->substr(5))) return std::nullopt;
  std::vector<std::string> parents;
  bool past_parents = false;
  while (auto line = next_line()) {
    if (line->empty()) break;
    if (line->starts_with("parent ")) {
      if (past_parents || !hex40(line->substr(7))) return std::nullopt;
      parents.emplace_back(line->substr(7));
    } else {
      past_parents = true;
    }
  }
  return parents;
}

// The workspace's objects as the walk borrows them: a folder of the relay's own whose loose-object
// folders and packs are links to the workspace's, with no `info` folder. git follows an object
// folder's info/alternates, which the run can write to point at any repository on the machine.
class BorrowedObjects {
 public:
  explicit BorrowedObjects(const GitRelayConfig& config) {
    std::string pattern = (config.relay_dir / "objects-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    std::filesystem::path dir = pattern;
    std::error_code ec;
    auto link = [&](const std::string& name) {
      std::filesystem::create_directory_symlink(config.workspace_objects / name, dir / name, ec);
      return !ec;
    };
    bool linked = link("pack");
    for (int i = 0; i < 256 && linked; ++i) linked = link(fmt::format("{:02x}", i));
    if (linked) dir_ = std::move(dir);
    else std::filesystem::remove_all(dir, ec);
  }
  ~BorrowedObjects() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  BorrowedObjects(const BorrowedObjects&) = delete;
  BorrowedObjects& operator=(const BorrowedObjects&) = delete;
  // Empty when the folder could not be made.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The walk's git, of the place `relay_walk`, reading one repository's objects: its words, and
// what the place gives it of the environment (no replacements, grafts, lazy fetches, prompts or
// configuration of the user's).
process::Command& walk_git(process::Command& git, const std::string& git_dir, const GitRelayConfig& config,
                           bool walled) {
  git.args({"--git-dir", git_dir, "--no-replace-objects", "cat-file", "--batch"});
  give_place_environment(git, core::git_places::relay_walk, config.workspace.string(), walled);
  return git.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
}

process::Command borrowing_cat_file(const GitRelayConfig& config, const std::filesystem::path& objects) {
  process::Command git(config.git_program);
  walk_git(git, config.check_repo.string(), config, false);
  git.env("GIT_ALTERNATE_OBJECT_DIRECTORIES", objects.string());
  return git;
}

// Inside the walls the relay's folder is hidden: git reads the repository that holds the
// workspace's objects.
process::Command walled_cat_file(process::Command git, const GitRelayConfig& config) {
  walk_git(git, config.workspace_objects.parent_path().string(), config, true);
  git.cwd(config.workspace.string());
  return git;
}

rt::Task<bool> walk_ancestry(stream_descriptor& to_git, stream_descriptor& from_git, std::string old_id,
                             std::string new_id) {
  RelayReader reader(from_git);
  std::deque<std::string> queue{new_id};
  std::unordered_set<std::string> seen{new_id};
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    std::string request = id + "\n";
    if (!co_await relay_write(to_git, request)) co_return false;
    // git's header line is "<id> <type> <size>" or "<name> missing": short.
    std::size_t budget = 4096;
    auto line = co_await reader.read_line(budget);
    if (!line || !text::is_valid_utf8(*line)) co_return false;
    std::string_view header = *line;
    while (!header.empty() && text::is_ascii_space(header.back())) header.remove_suffix(1);
    auto first = header.find(' ');
    auto second = first == std::string_view::npos ? first : header.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    auto third_end = header.find(' ', second + 1);
    auto size = relay_decimal(header.substr(second + 1, third_end - second - 1));
    if (!size) co_return false;
    bool usable = header.substr(0, first) == id && header.substr(first + 1, second - first - 1) == "commit" &&
                  *size <= walk_commit_limit;
    std::string content;
    uint64_t left = *size;
    while (left > 0) {
      auto piece = co_await reader.next(static_cast<std::size_t>(std::min<uint64_t>(left, 65536)));
      if (piece.empty()) co_return false;
      if (usable) content.append(piece);
      left -= piece.size();
    }
    co_await reader.next(1);  // the line feed after the object
    if (!usable) continue;
    std::string framed = fmt::format("commit {}", *size);
    framed.push_back('\0');
    framed += content;
    if (crypto::sha1_hex(framed) != id) continue;
    auto parents = commit_parents(content);
    if (!parents) continue;
    for (auto& parent : *parents) {
      if (parent == old_id) co_return true;
      if (seen.size() >= walk_seen_limit) co_return false;
      if (seen.insert(parent).second) queue.push_back(std::move(parent));
    }
  }
  co_return false;
}

}  // namespace

rt::Task<bool> fast_forward_check(std::string old_id, std::string new_id, const GitRelayConfig& config) {
  if (old_id.size() != 40 || new_id.size() != 40 || old_id == new_id) co_return false;
  // A sandbox that cannot be had leaves no walk: the push is not let through.
  // The walk reads objects the run may have linked elsewhere: it is a step of the run's.
  auto walls = git_walls_command(config.workspace.string(), config.git_program, core::git_places::relay_walk);
  if (!walls) co_return false;
  std::optional<BorrowedObjects> objects;
  if (!*walls) {
    objects.emplace(config);
    if (objects->dir().empty()) co_return false;
  }
  auto command = *walls ? walled_cat_file(std::move(**walls), config) : borrowing_cat_file(config, objects->dir());
  auto child = command.spawn();
  if (!child) co_return false;
  auto executor = co_await boost::asio::this_coro::executor;
  stream_descriptor to_git(executor, child->stdin_pipe().release());
  stream_descriptor from_git(executor, child->stdout_pipe().release());
  boost::asio::steady_timer deadline(executor, walk_deadline);
  // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  auto racing = rt::race(walk_ancestry(to_git, from_git, std::move(old_id), std::move(new_id)),
                         deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  auto raced = co_await std::move(racing);
  // The child is killed with `child` as the check ends, whatever the outcome.
  co_return raced.index() == 0 && std::get<0>(raced);
}

}  // namespace pellakin::coding_git
