#include "engine/src/coding_git/index_snapshot.hpp"

#include <map>
#include <utility>

#include "base/process/command_output.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace {

// Each entry of an `ls-files -s -z` listing by path and stage: "mode oid stage\tpath".
using Entries = std::map<std::pair<std::string_view, char>, std::string_view>;

Entries entries_of(std::string_view listing) {
  Entries out;
  while (!listing.empty()) {
    auto end = listing.find('\0');
    std::string_view entry = listing.substr(0, end);
    auto tab = entry.find('\t');
    if (tab != std::string_view::npos && tab >= 2)
      out.emplace(std::pair(entry.substr(tab + 1), entry[tab - 1]), entry);
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string index_info_between(std::string_view before, std::string_view now) {
  const Entries was = entries_of(before);
  const Entries is = entries_of(now);
  std::string info;
  // Removals first: a path that gains conflict stages back loses its merged entry before.
  for (const auto& [key, entry] : is) {
    if (was.contains(key)) continue;
    info += "0 0000000000000000000000000000000000000000\t";
    info += key.first;
    info.push_back('\0');
  }
  for (const auto& [key, entry] : was) {
    auto it = is.find(key);
    if (it != is.end() && it->second == entry) continue;
    info += entry;
    info.push_back('\0');
  }
  return info;
}

rt::Task<Result<IndexSnapshot>> snapshot_index(std::string top, std::vector<std::string> leading) {
  std::vector<std::string> args = {"ls-files", "-s", "-z"};
  auto listed = co_await run_git_capture(top, leading, std::move(args));
  if (!listed) co_return std::unexpected(listed.error());
  co_return IndexSnapshot{std::move(top), std::move(leading), std::move(*listed)};
}

rt::Task<Status> restore_index(IndexSnapshot snapshot) {
  std::vector<std::string> args = {"ls-files", "-s", "-z"};
  auto now = co_await run_git_capture(snapshot.top, snapshot.leading, std::move(args));
  if (!now) co_return std::unexpected(now.error());
  std::string info = index_info_between(snapshot.entries, *now);
  if (info.empty()) co_return Status{};
  process::Command update = git_command(snapshot.top, snapshot.leading, false);
  update.args({"update-index", "-z", "--index-info"});
  auto ran = co_await process::command_output(std::move(update), git_query_limit, std::move(info));
  if (!ran) co_return std::unexpected(ran.error());
  if (!ran->success()) co_return fail(git_output_lines(*ran));
  co_return Status{};
}

}  // namespace pellakin::coding_git
