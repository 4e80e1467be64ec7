#include "engine/src/coding_git/shallow_cuts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "base/process/command_output.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::string_view kShallow = "shallow";
// git keeps one line for each cut; a list longer than this is not read as one.
constexpr std::size_t kMostBytes = 1 << 20;

std::vector<std::string> listed_ids(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : non_blank_lines(text)) {
    std::string_view id = text::trim(line);
    if (full_object_id(id)) out.emplace_back(id);
  }
  return out;
}

rt::Task<Result<process::CommandOutput>> cat_file(const std::string& folder, const std::vector<std::string>& leading,
                                                  const std::optional<NestedCheckout>& nested, std::string_view batch,
                                                  const std::vector<std::string>& ids) {
  process::Command command = git_read_command(folder, leading, {"cat-file", std::string(batch)});
  if (nested) aim_at_nested(command, *nested);
  std::string input;
  for (const auto& id : ids) input += id + "\n";
  co_return co_await process::command_output(std::move(command), git_query_limit, std::move(input));
}

// The parents of each commit of `--batch` output (an object that is no commit, or missing, has
// no entry).
std::map<std::string, std::vector<std::string>> parents_of(std::string_view out) {
  std::map<std::string, std::vector<std::string>> parents;
  while (!out.empty()) {
    const auto end = out.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view header = out.substr(0, end);
    out.remove_prefix(end + 1);
    const auto a = header.find(' '), b = header.rfind(' ');
    if (a == std::string_view::npos || a == b) continue;  // "<id> missing"
    const std::string id(header.substr(0, a));
    const std::string_view type = header.substr(a + 1, b - a - 1);
    const auto size = git_integer(header.substr(b + 1));
    if (!size || *size < 0 || static_cast<std::size_t>(*size) > out.size()) break;
    std::string_view body = out.substr(0, static_cast<std::size_t>(*size));
    out.remove_prefix(std::min(out.size(), static_cast<std::size_t>(*size) + 1));
    if (type != "commit") continue;
    auto& of = parents[id];
    // The header ends at the first empty line; its parents follow the tree.
    body = body.substr(0, body.find("\n\n"));
    while (!body.empty()) {
      const auto nl = body.find('\n');
      const std::string_view line = body.substr(0, nl);
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      if (line.starts_with("parent ")) of.emplace_back(line.substr(7));
    }
  }
  return parents;
}

}  // namespace

std::string shallow_list_at(int common) { return git_file_start(common, kShallow, kMostBytes).value_or(std::string()); }

rt::Task<std::vector<std::string>> take_out_shallow_cuts(std::string folder, std::vector<std::string> leading,
                                                         UniqueFd common, std::string at_start,
                                                         std::optional<NestedCheckout> nested, std::string where) {
  std::vector<std::string> lines;
  if (!common) co_return lines;
  const std::string now = shallow_list_at(common.get());
  if (now == at_start) co_return lines;
  const std::vector<std::string> listed = listed_ids(now);
  const std::vector<std::string> before = listed_ids(at_start);
  std::vector<std::string> added;
  for (const auto& id : listed)
    if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
  if (added.empty()) co_return lines;
  // git reads an object's own bytes here, whatever the list says of its parents.
  auto reading = cat_file(folder, leading, nested, "--batch", added);
  auto read = co_await std::move(reading);
  if (!read || !read->success()) co_return lines;
  const auto parents = parents_of(read->out);
  std::vector<std::string> asked;
  for (const auto& [id, of] : parents) asked.insert(asked.end(), of.begin(), of.end());
  if (asked.empty()) co_return lines;
  auto checking = cat_file(folder, leading, nested, "--batch-check", asked);
  auto checked = co_await std::move(checking);
  if (!checked || !checked->success()) co_return lines;
  std::set<std::string, std::less<>> missing;
  for (const auto& line : non_blank_lines(checked->out))
    if (line.ends_with(" missing")) missing.insert(line.substr(0, line.find(' ')));
  std::set<std::string, std::less<>> cut;
  for (const auto& [id, of] : parents)
    if (!of.empty() && std::none_of(of.begin(), of.end(), [&](const std::string& p) { return missing.contains(p); }))
      cut.insert(id);
  if (cut.empty()) co_return lines;
  std::string kept;
  for (const auto& id : listed)
    if (!cut.contains(id)) kept += id + "\n";
  // Rewritten in place, never through a link nor a file with another name (a run may have
  // linked one of yours here): the file keeps its owner and mode.
  bool taken = false;
  if (kept.empty()) {
    taken = ::unlinkat(common.get(), std::string(kShallow).c_str(), 0) == 0;
  } else if (UniqueFd fd(::openat(common.get(), std::string(kShallow).c_str(),
                                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
             fd) {
    struct stat st {};
    taken = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && ::ftruncate(fd.get(), 0) == 0 &&
            ::write(fd.get(), kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
  }
  if (taken)
    lines.push_back(fmt::format(
        "The run listed {} of your history{} as having no parents in git's list for shallow clones (shallow), "
        "which would have ended the log there, miscounted the branch against its upstream and refused your Push "
        "as behind the remote; {} taken off the list.",
        cut.size() == 1 ? std::string("a commit") : fmt::format("{} commits", cut.size()), where,
        cut.size() == 1 ? "it was" : "they were"));
  co_return lines;
}

}  // namespace pellakin::coding_git
