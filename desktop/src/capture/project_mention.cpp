#include "desktop/src/capture/project_mention.hpp"

#include <vector>

#include "base/text/unicode/unicode.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::capture {
namespace {

// The words of `text` split at Unicode white space, and the text with all of it removed.
struct SpacedText {
  std::vector<std::string> words;
  std::string joined;
};

SpacedText split_at_white_space(std::string_view s) {
  SpacedText out;
  out.words = white_space_words(s);
  for (const auto& w : out.words) out.joined += w;
  return out;
}

}  // namespace

std::vector<std::string> white_space_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    if (text::is_unicode_space(text::next_code_point(s, pos))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<ProjectPair> project_pair(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto name = value.find("name");
  if (id == value.end() || name == value.end() || !id->is_string() || !name->is_string()) return std::nullopt;
  return ProjectPair{id->get<std::string>(), name->get<std::string>()};
}

std::string fold_text(std::string_view s) { return text::to_lower(text::without_marks(s)); }

std::optional<MentionMatch> match_project_mention(std::string_view mention, const ProjectPair& project) {
  const SpacedText folded = split_at_white_space(fold_text(project.name));
  uint8_t kind = 0;
  if (folded.joined == mention) {
    kind = 0;
  } else if (std::string_view(folded.joined).starts_with(mention)) {
    kind = 1;
  } else {
    bool word = false;
    for (const auto& w : folded.words) word = word || w.starts_with(mention);
    if (!word) return std::nullopt;
    kind = 2;
  }
  return MentionMatch{kind, text::char_count(folded.joined), &project};
}

}  // namespace pellakin::desktop::capture
