#pragma once
// GitHub through the gh tool: whether it is installed and signed in, and the per-agent switch
// that lets an agent's runs have the GitHub token.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::vault {

struct GitHubCliStatus {
  bool installed = false;
  bool signed_in = false;
  std::optional<std::string> user;
  std::optional<std::string> hint;  // absent when signed in
  bool operator==(const GitHubCliStatus&) const = default;
};

// {installed, signedIn, user, hint}, in that order.
Json github_cli_status_json(const GitHubCliStatus& status);

// Never fails: every problem becomes a state with a hint. Runs gh up to twice (5 s each) and
// holds no engine lock meanwhile. gh is looked up on `search_path`; for the engine, on the
// user's programs' path (core::user_program_path).
GitHubCliStatus read_github_cli_status(const std::string& search_path);
GitHubCliStatus read_github_cli_status(core::Core& core);

// The agent's access allows GitHub: exactly "edit" or "full".
bool access_allows_github(std::string_view access);

// Under the caller's database lock: "agent not found"; switching on needs edit or full access
// ("GitHub needs edit or full access"); switching off is never refused. Gives the agent as it is
// afterwards.
Result<agent::Agent> set_agent_github_flag(sqlite::Database& db, const std::string& agent_id, bool enabled);

}  // namespace pellakin::vault
