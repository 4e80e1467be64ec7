#include "engine/src/turn/stream/end_texts.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace pellakin::turn {

std::string exit_message(std::string_view program, std::optional<int> wait_status) {
  if (wait_status && (*wait_status & 0x7f) == 0) {
    return fmt::format("{} exited with status {}", program, (*wait_status >> 8) & 0xff);
  }
  return "The provider CLI was killed (likely out of memory). Try fewer simultaneous runs or a bigger server.";
}

std::pair<std::string, std::string> routine_no_update_message(bool no_update_allowed, std::string_view role,
                                                              std::string_view content) {
  if (no_update_allowed && role == "assistant" && text::trim(content) == "[[no-update]]") {
    return {"system", "Routine ran: nothing to report"};
  }
  return {std::string(role), std::string(content)};
}

}  // namespace pellakin::turn
