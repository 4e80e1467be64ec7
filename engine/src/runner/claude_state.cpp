#include "engine/src/runner/claude_state.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace pellakin::runner {
namespace {

constexpr VersionTriple oldest_good{2, 1, 314};

bool version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

std::optional<uint64_t> decimal(std::string_view part) {
  if (part.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<VersionTriple> triple_of(std::string_view run) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    auto dot = run.find('.', start);
    parts.push_back(run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  auto a = decimal(parts[0]), b = decimal(parts[1]), c = decimal(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  return VersionTriple{*a, *b, *c};
}

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && !version_char(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && version_char(text[end])) ++end;
    if (end > pos) {
      if (auto found = triple_of(text.substr(pos, end - pos))) return found;
    }
    pos = end;
  }
  return std::nullopt;
}

ClaudeState claude_state(bool installed, bool signed_in, const std::optional<std::string>& version_line) {
  ClaudeState state;
  state.installed = installed;
  std::optional<VersionTriple> triple = version_line ? parse_version_triple(*version_line) : std::nullopt;
  if (triple) state.version = fmt::format("{}.{}.{}", std::get<0>(*triple), std::get<1>(*triple), std::get<2>(*triple));
  state.signed_in = installed && signed_in;
  state.version_ok = installed && triple && *triple >= oldest_good;
  return state;
}

Json claude_state_json(const ClaudeState& state) {
  Json out = Json::object();
  out["installed"] = state.installed;
  out["signed_in"] = state.signed_in;
  out["version"] = state.version ? Json(*state.version) : Json(nullptr);
  out["version_ok"] = state.version_ok;
  return out;
}

}  // namespace pellakin::runner
