#include "engine/src/coding_git/replace_refs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text/first_names.hpp"
#include "engine/src/coding_git/git_names.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::string_view kReplacePrefix = "refs/replace/";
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

}  // namespace

rt::Task<std::optional<TrackingRefs>> replacements_at_start(std::string folder, std::vector<std::string> leading,
                                                            std::string common_dir) {
  return refs_at_start(std::move(folder), std::move(leading), std::move(common_dir), {kReplacePrefix});
}

std::optional<std::string> replacements_sentence(const std::vector<std::string>& taken,
                                                 const std::vector<std::string>& left) {
  std::string out;
  if (!taken.empty())
    out = fmt::format(
        "This run had git read other objects in place of {} (git replace), which would hide changes from your own git "
        "status, diff and log: taken back.",
        replaced_list(taken));
  if (!left.empty()) {
    if (!out.empty()) out += " ";
    out += fmt::format(
        "This run had git read other objects in place of {} (git replace), which could not be taken back: "
        "`git for-each-ref refs/replace/` lists them, `git replace -d <id>` takes one back.",
        replaced_list(left));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

rt::Task<std::optional<std::string>> take_back_replacements(std::string folder, std::vector<std::string> leading,
                                                            std::string common_dir, TrackingRefs at_start) {
  auto reading = replacements_at_start(folder, leading, common_dir);
  auto now = co_await std::move(reading);
  if (!now) co_return std::nullopt;
  std::vector<std::string> changed;
  for (const auto& [ref, value] : *now) {
    auto was = at_start.find(ref);
    if (was == at_start.end() || was->second != value) changed.push_back(ref);
  }
  if (changed.empty()) co_return std::nullopt;
  auto putting = put_back_refs(folder, leading, common_dir, at_start, *now, changed);
  auto failed = co_await std::move(putting);
  std::vector<std::string> taken;
  for (const auto& ref : changed)
    if (std::ranges::find(failed, ref) == failed.end()) taken.push_back(ref);
  co_return replacements_sentence(taken, failed);
}

}  // namespace pellakin::coding_git
