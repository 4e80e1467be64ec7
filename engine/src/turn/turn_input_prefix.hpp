#pragma once
// Text put in front of a turn's request: a preface that the program reads before the request.
#include <string>
#include <string_view>

#include "engine/src/turn/turn_request.hpp"

namespace pellakin::turn {

// The text in front of the request (and in front of the first text block of a stream-json
// message; a message without one becomes a fresh user message of the whole text).
TurnInput prefix_turn_input(TurnInput input, std::string_view text);
std::string prefix_stream_message(std::string_view message_json, std::string_view text, std::string_view request);

}  // namespace pellakin::turn
