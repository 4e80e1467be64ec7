#pragma once
// The one prompt a model judge of a workflow condition gets: the question, and the text to judge
// framed strictly as data.
#include <string>
#include <string_view>

namespace pellakin::workflows {

inline constexpr std::size_t kJudgedTextBytes = 24'576;

std::string condition_prompt(std::string_view question, std::string_view subject);

}  // namespace pellakin::workflows
