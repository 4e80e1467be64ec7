#include "engine/src/coding_git/binary_attributes.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/first_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {

namespace {

// Named in the chat, the rest counted; no more are asked of git.
constexpr std::size_t kMostBinaryNamed = 5;
constexpr std::size_t kMostAsked = 200;
// As much of a file as git looks at to call it binary.
constexpr std::size_t kBinaryLook = 8000;
constexpr std::chrono::milliseconds kAttributesLimit = std::chrono::seconds(5);

bool is_attributes_file(std::string_view path) { return path == ".gitattributes" || path.ends_with("/.gitattributes"); }

// Whether the plain file at `path` holds text as git judges it: no NUL in its start. A FIFO or
// device the run left there is never waited on.
bool holds_text(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  auto start = fs::plain_file_start(fd.get(), kBinaryLook);
  return start && start->substr(0, kBinaryLook).find('\0') == std::string::npos;
}

}  // namespace

std::vector<std::string> diff_unset_paths(std::string_view listing) {
  std::vector<std::string> fields;
  while (!listing.empty()) {
    const auto nul = listing.find('\0');
    fields.emplace_back(listing.substr(0, nul));
    listing.remove_prefix(nul == std::string_view::npos ? listing.size() : nul + 1);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    if (fields[i + 2] == "unset") out.push_back(fields[i]);
  return out;
}

rt::Task<std::optional<std::string>> binary_by_attributes_note(std::string folder, std::vector<std::string> leading,
                                                               std::vector<run::ChangedFile> changes) {
  bool attributes = false;
  std::vector<std::string> args = {"check-attr", "-z", "diff", "--"};
  for (const auto& c : changes) {
    if (c.status == "deleted") continue;
    if (is_attributes_file(c.path)) attributes = true;
    else if (args.size() < 4 + kMostAsked) args.push_back(c.path);
  }
  if (!attributes || args.size() == 4) co_return std::nullopt;
  auto asking = git_output(folder, std::move(leading), std::move(args), kAttributesLimit);
  auto asked = co_await std::move(asking);
  if (!asked || !asked->success()) co_return std::nullopt;
  text::FirstNames named{kMostBinaryNamed};
  for (const auto& path : diff_unset_paths(asked->out))
    if (holds_text(std::filesystem::path(folder) / path)) named.add(rt::shown_path(path));
  if (named.names.empty()) co_return std::nullopt;
  const bool one = named.names.size() == 1 && !named.more;
  co_return fmt::format(
      "This run changed .gitattributes, and git now shows the changes of {} as binary (their diff attribute is unset), "
      "so neither this turn's changes nor git's diff show {} lines; `git diff --text` shows them.",
      named.text(), one ? "its" : "their");
}

}  // namespace pellakin::coding_git
