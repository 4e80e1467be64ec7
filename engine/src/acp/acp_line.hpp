#pragma once
// One line of an agent-protocol program as the client reads it, before anything acts on it.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::acp {

struct AcpLine {
  std::optional<Json> message;  // the line's object; nothing for a line that is not one
  bool too_deep = false;        // well-formed, but nested deeper than the reader takes
};

// Invalid UTF-8 is read lossily.
AcpLine read_acp_line(std::string_view raw);

}  // namespace pellakin::acp
