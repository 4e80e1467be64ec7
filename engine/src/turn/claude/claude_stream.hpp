#pragma once
// The `claude` program's stream-json output, one line at a time.
#include <string_view>

#include "engine/src/turn/stream/line_record.hpp"

namespace simdjson::dom {
class element;
}

namespace pellakin::turn {

ParsedLine parse_claude_stream(const simdjson::dom::element& line);
// Usage and cost of a "result" line.
TurnUsage parse_turn_usage(const simdjson::dom::element& line);

// A shell command line that runs curl, wget, http, https, xh or aria2c.
bool is_network_command(std::string_view command);
// 1 to 32 letters, digits, "-" or "_", and not the engine's own server name.
bool is_valid_server_name(std::string_view name);

}  // namespace pellakin::turn
