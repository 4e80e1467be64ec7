#include "engine/src/coding_git/replace_refs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/fs/fd.hpp"
#include "base/text/first_names.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/linked_ref_files.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::string_view kReplacePrefix = "refs/replace/";
// Kept among the refs read when the folder itself is a link: git reads the replacements through
// it, the engine's reader does not.
constexpr std::string_view kReplaceFolder = "refs/replace";
constexpr std::string_view kLinked = "link";
// Kept the same way where `packed-refs` or a folder of linkable_ref_folders is a link as the turn
// begins: the user's own, left as it is.
constexpr std::string_view kPackedRefs = "packed-refs";
constexpr std::string_view kRefsFolder = "refs";
constexpr std::string_view kHead = "HEAD";
constexpr std::size_t kMostHeadBytes = 4096;
// Named in the chat's sentence; the rest are counted.
constexpr std::size_t kMostReplacedNamed = 3;
constexpr std::size_t kShownReplacedLength = 12;

// "1a2b3c4d5e6f" for a ref naming a full object id; none for a name unfit to show.
std::optional<std::string> replaced_object(std::string_view ref) {
  const std::string_view id = ref.substr(kReplacePrefix.size());
  if (!full_object_id(id)) return std::nullopt;
  return std::string(id.substr(0, kShownReplacedLength));
}

std::string replaced_list(const std::vector<std::string>& refs) {
  text::FirstNames names{kMostReplacedNamed};
  for (const auto& ref : refs) {
    if (auto object = replaced_object(ref)) names.add(*object);
    else ++names.more;
  }
  return names.names.empty() ? fmt::format("{} {}", names.more, names.more == 1 ? "object" : "objects")
                             : names.text();
}

bool replace_folder_is_link(const std::string& common_dir) {
  struct stat st {};
  return ::lstat((common_dir + "/" + std::string(kReplaceFolder)).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The link a run left at `refs/replace`, taken out itself (never what it leads to, which may lie
// anywhere).
bool take_out_replace_link(const std::string& common_dir) {
  UniqueFd refs(::open((common_dir + "/refs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!refs || ::fstatat(refs.get(), "replace", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  return ::unlinkat(refs.get(), "replace", 0) == 0;
}

// The marks of linked ref files and folders, read only where the turn began.
void drop_link_marks(TrackingRefs& refs) {
  refs.erase(std::string(kPackedRefs));
  refs.erase(std::string(kRefsFolder));
  refs.erase(std::string(kHead));
  for (std::string_view folder : linkable_ref_folders) refs.erase(std::string(folder));
}

// HEAD as a loose ref's value is read ("ref: <name>" for a link naming a ref, as git reads it,
// "link" for any other); none where it cannot be read.
std::optional<std::string> head_value(const std::string& git_dir) {
  const std::string head = git_dir + "/" + std::string(kHead);
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    char text[256];
    const ssize_t n = head_link_read_through(git_dir) ? -1 : ::readlink(head.c_str(), text, sizeof text);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return std::string(kLinked);
    return "ref: " + std::string(text, static_cast<std::size_t>(n));
  }
  UniqueFd git(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto text = git ? git_file_start(git.get(), kHead, kMostHeadBytes) : std::nullopt;
  if (!text) return std::nullopt;
  return loose_ref_value(*text);
}

}  // namespace

rt::Task<std::optional<TrackingRefs>> replacements_at_start(std::string folder, std::vector<std::string> leading,
                                                            std::string common_dir, std::string git_dir) {
  auto reading = refs_at_start(std::move(folder), std::move(leading), common_dir, {kReplacePrefix});
  auto read = co_await std::move(reading);
  if (!read) co_return read;
  if (replace_folder_is_link(common_dir)) read->emplace(kReplaceFolder, kLinked);
  if (packed_refs_linked(common_dir)) read->emplace(kPackedRefs, kLinked);
  if (refs_folder_linked(common_dir)) read->emplace(kRefsFolder, kLinked);
  for (auto& folder : linked_ref_folders(common_dir)) read->emplace(std::move(folder), kLinked);
  if (auto head = head_value(git_dir.empty() ? common_dir : git_dir)) read->emplace(kHead, std::move(*head));
  co_return read;
}

std::string head_at_start(const TrackingRefs& at_start) {
  auto head = at_start.find(kHead);
  return head == at_start.end() ? std::string() : head->second;
}

std::optional<std::string> replacements_sentence(const std::vector<std::string>& taken,
                                                 const std::vector<std::string>& left,
                                                 const std::vector<std::string>& restored,
                                                 const std::vector<std::string>& unrestored, std::string_view where) {
  std::string out;
  const auto then = [&] { if (!out.empty()) out += " "; };
  if (!taken.empty())
    out = fmt::format(
        "This run had git read other objects in place of {} (git replace){}, which would hide changes from your own git "
        "status, diff and log: taken back.",
        replaced_list(taken), where);
  if (!restored.empty()) {
    then();
    out += fmt::format("This run took out your replacement of {} (git replace){}: put back.", replaced_list(restored),
                       where);
  }
  if (!unrestored.empty()) {
    then();
    out += fmt::format("This run took out your replacement of {} (git replace){}, which could not be put back.",
                       replaced_list(unrestored), where);
  }
  if (!left.empty()) {
    then();
    out += fmt::format(
        "This run had git read other objects in place of {} (git replace){}, which could not be taken back: "
        "`git for-each-ref refs/replace/` lists them, `git replace -d <id>` takes one back.",
        replaced_list(left), where);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

rt::Task<std::optional<std::string>> take_back_replacements(std::string folder, std::vector<std::string> leading,
                                                            std::string common_dir, TrackingRefs at_start,
                                                            std::vector<std::string> roots,
                                                            std::optional<NestedCheckout> nested, std::string where) {
  // First, so that the replacements it holds are read and git's put-back writes no file it leads to.
  std::optional<std::string> links;  // the sentences of the links settled first
  if (!at_start.contains(kPackedRefs)) {
    auto settling = rt::run_blocking([&] { return settle_linked_packed_refs(common_dir, roots, where); });
    auto settled = co_await std::move(settling);
    if (settled) links = std::move(*settled);
  }
  std::vector<std::string> folders_at_start;
  if (at_start.contains(kRefsFolder)) folders_at_start.emplace_back(kRefsFolder);
  for (std::string_view folder : linkable_ref_folders)
    if (at_start.contains(folder)) folders_at_start.emplace_back(folder);
  drop_link_marks(at_start);
  auto unlinking = rt::run_blocking([&] { return take_out_ref_folder_links(common_dir, folders_at_start, where); });
  if (auto unlinked = co_await std::move(unlinking); unlinked && *unlinked)
    links = links ? *links + " " + **unlinked : **unlinked;
  const auto after_links = [&](std::optional<std::string> said) -> std::optional<std::string> {
    if (!links) return said;
    return said ? *links + " " + *said : *links;
  };
  auto reading = replacements_at_start(folder, leading, common_dir);
  auto now = co_await std::move(reading);
  if (!now) co_return after_links(std::nullopt);
  drop_link_marks(*now);
  std::string linked;
  if (now->contains(kReplaceFolder) && !at_start.contains(kReplaceFolder)) {
    auto removing = rt::run_blocking([&] { return take_out_replace_link(common_dir); });
    auto removed = co_await std::move(removing);
    const bool out = removed && *removed;
    linked = fmt::format(
        "This run had git read replacements (git replace) through a link at refs/replace{}, {}.", where,
        out ? "which would hide changes from your own git status, diff and log: taken out"
            : "which could not be taken out: remove it yourself");
    if (out) {
      auto again = replacements_at_start(folder, leading, common_dir);
      now = co_await std::move(again);
      if (!now) co_return after_links(linked);
      drop_link_marks(*now);
    }
  }
  now->erase(std::string(kReplaceFolder));
  at_start.erase(std::string(kReplaceFolder));
  std::vector<std::string> changed;
  for (const auto& [ref, value] : *now) {
    auto was = at_start.find(ref);
    if (was == at_start.end() || was->second != value) changed.push_back(ref);
  }
  // The user's own that the run removed (one git could read).
  for (const auto& [ref, value] : at_start)
    if (!now->contains(ref) && full_object_id(value)) changed.push_back(ref);
  std::optional<std::string> said;
  if (!changed.empty()) {
    auto putting = put_back_refs(folder, leading, common_dir, at_start, *now, changed, std::move(nested));
    auto failed = co_await std::move(putting);
    std::vector<std::string> taken, left, restored, unrestored;
    for (const auto& ref : changed) {
      const bool put = std::ranges::find(failed, ref) == failed.end();
      if (now->contains(ref)) (put ? taken : left).push_back(ref);
      else (put ? restored : unrestored).push_back(ref);
    }
    said = replacements_sentence(taken, left, restored, unrestored, where);
  }
  if (linked.empty()) co_return after_links(said);
  co_return after_links(said ? linked + " " + *said : linked);
}

}  // namespace pellakin::coding_git
