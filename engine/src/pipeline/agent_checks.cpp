#include "engine/src/pipeline/agent_checks.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/src/db/settings.hpp"

namespace pellakin::pipeline {
namespace {

std::filesystem::path by_components(const std::filesystem::path& p) {
  std::filesystem::path out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

struct RunnerRegistry {
  std::mutex lock;
  std::set<std::filesystem::path> dirs;
};

RunnerRegistry& runner_registry() {
  static RunnerRegistry* registry = new RunnerRegistry();
  return *registry;
}

std::string dashes_to_underscores(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

int strictness(const McpToolMatch& m) {
  if (m.mode) return *m.mode == "deny" ? 0 : *m.mode == "ask" ? 1 : 2;
  return m.server->tools == "ask" ? 1 : 2;
}

}  // namespace

void register_runner_data_dir(const std::filesystem::path& data_dir) {
  auto& r = runner_registry();
  std::lock_guard guard(r.lock);
  r.dirs.insert(by_components(data_dir));
}

bool runner_mode(const core::Core& core) {
  auto& r = runner_registry();
  std::lock_guard guard(r.lock);
  return r.dirs.contains(by_components(core.data_dir));
}

std::string computer_access_setting(core::Core& core) {
  auto value = core.with_db([](sqlite::Database& db) { return db::read_setting(db, "connector.computerAccess"); });
  if (value && *value && (**value == "full" || **value == "whole")) return **value;
  return "protected";
}

std::string sanitize_tool_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    // One "_" per character, also for a multi-byte one.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i += std::min(len, text.size() - i);
  }
  return out;
}

std::optional<McpToolMatch> match_mcp_tool(std::string_view name, std::string_view normalized, const mcp::McpServer& server) {
  std::string prefix = "mcp__" + dashes_to_underscores(server.name) + "__";
  if (!normalized.starts_with(prefix) || name.size() <= prefix.size()) return std::nullopt;
  McpToolMatch m;
  m.server = &server;
  m.rest = std::string(name.substr(prefix.size()));
  std::string rest_norm = dashes_to_underscores(m.rest);
  for (const auto& [key, mode] : server.tool_modes) {  // ascending key order
    if (dashes_to_underscores(sanitize_tool_name(key)) == rest_norm) {
      m.mode = mode;
      break;
    }
  }
  return m;
}

bool mcp_match_order(const McpToolMatch& a, const McpToolMatch& b) {
  int la = strictness(a), lb = strictness(b);
  if (la != lb) return la < lb;
  return a.server->name.size() > b.server->name.size();
}

}  // namespace pellakin::pipeline
