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

// Each entry of a NUL-separated listing: the words before its tab and its path; none when the
// listing is not whole.
template <typename Take>
std::optional<TreeFiles> listed_files(std::string_view listing_z, std::size_t cap, Take take) {
  if (listing_z.size() >= cap || (!listing_z.empty() && listing_z.back() != '\0')) return std::nullopt;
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

// "Signed-off-by: Ada", "Bug : 12": a token of letters, digits and dashes, blanks, then a colon;
// the line as git's trailer tools write it back ("Token: value"), none for another line.
std::optional<std::string> trailer_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  // A line that begins with a blank carries on the one before.
  if (text::is_ascii_space(line[0])) return std::nullopt;
  const std::string_view token = text::trim_end(line.substr(0, colon));
  for (char ch : token)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-')) return std::nullopt;
  return std::string(text::trim_end(fmt::format("{}: {}", token, text::trim(line.substr(colon + 1)))));
}

// A message's lines without blanks at their ends, each trailer-like line after the subject's
// paragraph as git's trailer tools write it back; where its last paragraph begins (0 for a
// message of one paragraph, which has no trailers).
struct MessageLines {
  std::vector<std::string> lines;
  std::size_t last = 0;
};
MessageLines message_lines(std::string_view message) {
  MessageLines out;
  bool subject = true;
  for (std::string_view line : text::split(text::trim(message), '\n')) {
    line = text::trim_end(line);
    if (line.empty()) {
      subject = false;
      out.last = out.lines.size() + 1;
    }
    auto trailer = subject ? std::nullopt : trailer_line(line);
    out.lines.push_back(trailer ? std::move(*trailer) : std::string(line));
  }
  return out;
}

}  // namespace

std::optional<TreeFiles> index_files(std::string_view ls_files_z, std::size_t cap) {
  // "<mode> <oid> <stage>": a conflict's stages are no file a commit takes.
  return listed_files(ls_files_z, cap, [](const std::vector<std::string_view>& w) -> std::optional<std::string> {
    if (w[2] != "0") return std::nullopt;
    return fmt::format("{} {}", w[0], w[1]);
  });
}

std::optional<TreeFiles> tree_files(std::string_view ls_tree_z, std::size_t cap) {
  // "<mode> <type> <oid>".
  return listed_files(ls_tree_z, cap, [](const std::vector<std::string_view>& w) -> std::optional<std::string> {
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
  const MessageLines given = message_lines(users), left = message_lines(hooked);
  if (given.lines == left.lines) return false;
  if (left.last == 0) return true;
  const std::unordered_set<std::string_view> own(given.lines.begin(), given.lines.end());
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < left.lines.size(); ++i) {
    const std::string& line = left.lines[i];
    if (i >= left.last && trailer_line(line) && !own.contains(line)) continue;
    kept.push_back(line);
  }
  // Trailers that were a paragraph of their own leave its blank line behind.
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  return !std::equal(kept.begin(), kept.end(), given.lines.begin(), given.lines.end());
}

std::vector<std::string> commit_ids(std::string_view listed) {
  std::vector<std::string> out;
  for (std::string_view line : text::split(listed, '\n'))
    for (std::string_view id : text::split(line, ' '))
      if (!text::trim(id).empty()) out.emplace_back(text::trim(id));
  return out;
}

std::optional<std::string> hooks_changed_sentence(const ChangesByHooks& changes) {
  std::string said;
  auto say = [&](std::string_view sentence) { said.append(said.empty() ? "" : " ").append(sentence); };
  if (!changes.files) {
    say("The hooks ran, but whether they changed what was committed could not be checked (`git show --stat HEAD` "
        "shows the commit).");
  } else if (!changes.files->empty()) {
    const auto& files = *changes.files;
    text::FirstNames named{kMostChangedNamed};
    for (const auto& file : files) named.add(rt::shown_path(file));
    // Every path counts: two whose shown names are alike are still two files.
    named.more = files.size() - named.names.size();
    say(fmt::format("The hooks changed what was committed: {} {} from the changes you committed{} (`git show --stat "
                    "HEAD` shows the commit).",
                    named.text(), files.size() == 1 ? "differs" : "differ",
                    changes.message ? ", and so does the message" : ""));
  }
  if (changes.message && (!changes.files || changes.files->empty()))
    say("The hooks changed the commit message from the one you gave (`git show -s HEAD` shows it).");
  if (changes.parents)
    say("The hooks changed the commits this commit joins from the ones git had for it (`git log -1 --format=%P HEAD` "
        "names its parents).");
  if (changes.commits) say("The hooks added or replaced commits (`git log` shows them).");
  if (said.empty()) return std::nullopt;
  return said;
}

}  // namespace pellakin::coding_git
