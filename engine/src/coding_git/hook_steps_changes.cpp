#include "engine/src/coding_git/hook_steps_changes.hpp"

#include <fmt/format.h>

#include <cctype>
#include <unordered_set>

#include "base/text/first_names.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {

namespace {

// Files named in the sentence before "and N more".
constexpr std::size_t kMostChangedNamed = 3;

// Each entry of a NUL-separated listing: the words before its tab and its path.
template <typename Take>
TreeFiles listed_files(std::string_view listing_z, Take take) {
  TreeFiles out;
  for (std::string_view entry : text::split(listing_z, '\0')) {
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto words = text::split(entry.substr(0, tab), ' ');
    if (words.size() != 3) continue;
    if (auto file = take(words)) out.emplace(std::string(entry.substr(tab + 1)), std::move(*file));
  }
  return out;
}

// "Signed-off-by: …", "Change-Id: …": a token without spaces, then a colon.
bool trailer_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char ch : line.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return false;
  return colon + 1 == line.size() || line[colon + 1] == ' ';
}

}  // namespace

TreeFiles index_files(std::string_view ls_files_z) {
  // "<mode> <oid> <stage>": a conflict's stages are no file a commit takes.
  return listed_files(ls_files_z, [](const std::vector<std::string_view>& w) -> std::optional<std::string> {
    if (w[2] != "0") return std::nullopt;
    return fmt::format("{} {}", w[0], w[1]);
  });
}

TreeFiles tree_files(std::string_view ls_tree_z) {
  // "<mode> <type> <oid>".
  return listed_files(ls_tree_z, [](const std::vector<std::string_view>& w) -> std::optional<std::string> {
    return fmt::format("{} {}", w[0], w[2]);
  });
}

TreeFiles pressed_files(TreeFiles index, const TreeFiles& head, const std::optional<std::vector<std::string>>& chosen) {
  if (!chosen || chosen->empty()) return index;
  TreeFiles out;
  for (const auto& [path, file] : head)
    if (!chosen_path(path, *chosen)) out.emplace(path, file);
  for (auto& [path, file] : index)
    if (chosen_path(path, *chosen)) out.insert_or_assign(path, std::move(file));
  return out;
}

std::vector<std::string> changed_files(const TreeFiles& pressed, const TreeFiles& committed) {
  std::vector<std::string> out;
  auto a = pressed.begin(), b = committed.begin();
  while (a != pressed.end() || b != committed.end()) {
    if (b == committed.end() || (a != pressed.end() && a->first < b->first)) {
      out.push_back((a++)->first);
    } else if (a == pressed.end() || b->first < a->first) {
      out.push_back((b++)->first);
    } else {
      if (a->second != b->second) out.push_back(a->first);
      ++a, ++b;
    }
  }
  return out;
}

bool message_rewritten(std::string_view users, std::string_view hooked) {
  const std::string_view given = text::trim(users), left = text::trim(hooked);
  if (given == left) return false;
  const auto lines = text::split(left, '\n');
  // The last paragraph, where git looks for trailers; a message of one paragraph has none.
  std::size_t last = lines.size();
  while (last > 0 && !text::trim(lines[last - 1]).empty()) --last;
  if (last == 0) return true;
  const auto given_lines = text::split(given, '\n');
  const std::unordered_set<std::string_view> own(given_lines.begin(), given_lines.end());
  std::string kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i >= last && trailer_line(lines[i]) && !own.contains(lines[i])) continue;
    kept.append(lines[i]).push_back('\n');
  }
  return text::trim(kept) != given;
}

std::optional<std::string> hooks_changed_sentence(const std::vector<std::string>& files, bool message) {
  if (files.empty() && !message)
    return std::nullopt;
  if (files.empty()) return "The hooks changed the commit message from the one you gave (`git show -s HEAD` shows it).";
  text::FirstNames named{kMostChangedNamed};
  for (const auto& file : files) named.add(rt::shown_path(file));
  const bool one = named.names.size() == 1 && named.more == 0;
  return fmt::format("The hooks changed what was committed: {} {} from the changes you committed{} (`git show "
                     "--stat HEAD` shows the commit).",
                     named.text(), one ? "differs" : "differ", message ? ", and so does the message" : "");
}

}  // namespace pellakin::coding_git
