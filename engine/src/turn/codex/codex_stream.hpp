#pragma once
// The `codex exec --json` output, one line at a time.
#include <string>
#include <string_view>

#include "engine/src/turn/stream/line_record.hpp"

namespace simdjson::dom {
class element;
}

namespace pellakin::turn {

ParsedLine parse_codex_event(const simdjson::dom::element& line);

// The readable text of an error message that may itself be JSON ({"error":{"message":...}} or
// {"message":...}); any other text comes back unchanged.
std::string error_text_of(std::string_view text);

}  // namespace pellakin::turn
