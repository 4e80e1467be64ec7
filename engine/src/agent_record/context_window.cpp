#include "engine/src/agent_record/context_window.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::agent {

int64_t default_context_window(std::string_view provider, const std::optional<std::string>& model) {
  if (provider != "claude") return 0;
  if (!model) return 200000;
  return text::to_lower(*model).find("1m") != std::string::npos ? 1000000 : 200000;
}

}  // namespace pellakin::agent
