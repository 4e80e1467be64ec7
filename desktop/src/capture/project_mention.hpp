#pragma once
// "@project" mentions of quick capture, matched against the account's projects regardless of
// case and accents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::desktop::capture {

struct ProjectPair {
  std::string id;
  std::string name;
};

// The words of `text` between runs of Unicode white space.
std::vector<std::string> white_space_words(std::string_view text);

// One element of the service's project list, when its "id" and "name" are texts.
std::optional<ProjectPair> project_pair(const Json& value);

// Canonically decomposed, marks dropped, fully lower-cased.
std::string fold_text(std::string_view text);

struct MentionMatch {
  uint8_t kind = 0;        // 0 exact, 1 prefix of the name without spaces, 2 prefix of one word
  std::size_t length = 0;  // code points of the folded name without spaces
  const ProjectPair* project = nullptr;
};

// `mention` must already be folded.
std::optional<MentionMatch> match_project_mention(std::string_view mention, const ProjectPair& project);

}  // namespace pellakin::desktop::capture
