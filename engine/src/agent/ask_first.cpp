#include "engine/src/agent/ask_first.hpp"

#include <variant>

namespace pellakin::agent {

Status check_ask_first(std::string_view provider, std::string_view access,
                       const std::function<std::optional<providers::ProviderSpec>()>& resolve) {
  if (access != "ask") return {};
  auto spec = resolve();
  if (spec) {
    if (const auto* cli = std::get_if<providers::CliProvider>(&*spec); cli && cli->kind == providers::CliKind::claude) {
      return {};
    }
    if (std::holds_alternative<providers::AcpProvider>(*spec)) return {};
  }
  return failf("Ask-first is not available for {}", provider);
}

}  // namespace pellakin::agent
