#include "engine/src/providers/ask_first.hpp"

#include <variant>

namespace pellakin::providers {

Status check_ask_first(std::string_view provider, std::string_view access,
                       const std::function<std::optional<ProviderSpec>()>& resolve) {
  if (access != "ask") return {};
  auto spec = resolve();
  if (spec) {
    if (const auto* cli = std::get_if<CliProvider>(&*spec); cli && cli->kind == CliKind::claude) {
      return {};
    }
    if (std::holds_alternative<AcpProvider>(*spec)) return {};
  }
  return failf("Ask-first is not available for {}", provider);
}

}  // namespace pellakin::providers
