#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::providers {

std::optional<CliKind> builtin_cli_kind(std::string_view name) {
  if (name == "claude") return CliKind::claude;
  if (name == "codex") return CliKind::codex;
  return std::nullopt;
}

}  // namespace pellakin::providers
