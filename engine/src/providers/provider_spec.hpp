#pragma once
// A provider name resolved: one of the built-in agent programs, an agent-protocol agent or an
// OpenAI-style endpoint; and the user's own provider rows.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellakin::providers {

enum class CliKind { claude, codex };

struct CliProvider {
  CliKind kind;
  bool operator==(const CliProvider&) const = default;
};

struct AcpProvider {
  std::string label;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> model;
  std::map<std::string, std::string> env;
  bool operator==(const AcpProvider&) const = default;
};

struct EndpointProvider {
  std::string label;
  std::string base_url;
  std::optional<std::string> model;
  std::map<std::string, std::string> env;
  bool operator==(const EndpointProvider&) const = default;
};

using ProviderSpec = std::variant<CliProvider, AcpProvider, EndpointProvider>;

// One row of `custom_providers`.
struct CustomProvider {
  std::string id;
  std::string label;
  std::string kind;  // "acp" or "endpoint"
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  bool operator==(const CustomProvider&) const = default;
};

struct BuiltinCli {
  std::string_view name;
  CliKind kind;
};

// The built-in programs by the provider name that picks each.
inline constexpr BuiltinCli builtin_clis[] = {{"claude", CliKind::claude}, {"codex", CliKind::codex}};

// A name of `builtin_clis` exactly (byte for byte); anything else is no built-in program.
std::optional<CliKind> builtin_cli_kind(std::string_view name);

}  // namespace pellakin::providers
