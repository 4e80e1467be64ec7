#include "engine/src/mcp/tool_modes.hpp"

#include <algorithm>

#include "base/core/stable_sort.hpp"

namespace pellakin::mcp {
namespace {

std::string dashes_to_underscores(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// A mode this engine does not know counts as "ask": it never wins over a stricter one as allow.
int mode_strictness(std::string_view mode) { return mode == "deny" ? 0 : mode == "allow" ? 2 : 1; }

int strictness(const McpToolMatch& m) {
  if (m.mode) return mode_strictness(*m.mode);
  return m.server->tools == "allow" ? 2 : 1;
}

}  // namespace

std::string sanitize_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // A multi-byte character becomes one "_".
    if ((c & 0xC0) == 0x80) continue;
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

std::optional<McpToolMatch> match_mcp_tool(std::string_view name, const McpServer& server) {
  std::string normalized = dashes_to_underscores(name);
  std::string prefix = "mcp__" + dashes_to_underscores(server.name) + "__";
  if (!normalized.starts_with(prefix) || name.size() <= prefix.size()) return std::nullopt;
  McpToolMatch m{&server, std::string(name.substr(prefix.size())), std::nullopt};
  std::string wanted = dashes_to_underscores(m.rest);
  // Tools whose names differ only in what the agent program's naming drops ("rm.all", "rm_all")
  // look alike here: the strictest of their modes applies, so none is let through on another's.
  for (const auto& [key, mode] : server.tool_modes) {
    if (dashes_to_underscores(sanitize_tool_name(key)) != wanted) continue;
    if (!m.mode || mode_strictness(mode) < mode_strictness(*m.mode)) m.mode = mode;
  }
  return m;
}

bool mcp_match_before(const McpToolMatch& a, const McpToolMatch& b) {
  int sa = strictness(a), sb = strictness(b);
  if (sa != sb) return sa < sb;
  return a.server->name.size() > b.server->name.size();
}

std::optional<McpToolMatch> decisive_mcp_match(std::string_view name, const std::vector<McpServer>& servers) {
  std::vector<McpToolMatch> matches;
  for (const auto& s : servers)
    if (auto m = match_mcp_tool(name, s)) matches.push_back(std::move(*m));
  if (matches.empty()) return std::nullopt;
  stable_sort_by(matches, mcp_match_before);
  return matches.front();
}

}  // namespace pellakin::mcp
