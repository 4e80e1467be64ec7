#pragma once
// Agent replies made worth hearing: Markdown, code, tables and links dropped or shortened, at
// most 600 characters; and the short lines the overlay shows for computer actions.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::voice {

inline constexpr std::string_view kMoreInChat = "and more in the chat";

// Runs of white space as one blank, none at the ends.
std::string fold_white_space(std::string_view text);

// Applying it to its own output changes nothing.
std::string speakable_text(std::string_view reply);
std::optional<std::string> narrate_computer_action(const std::optional<std::string>& action, std::string_view detail);

}  // namespace pellakin::voice
