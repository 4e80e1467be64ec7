#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::providers {

std::optional<CliKind> builtin_cli_kind(std::string_view name) {
  for (const auto& cli : builtin_clis)
    if (cli.name == name) return cli.kind;
  return std::nullopt;
}

}  // namespace pellakin::providers
