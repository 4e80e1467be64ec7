#include "engine/src/core/core.hpp"
#include "engine/src/vault/github_access.hpp"

#include <nlohmann/json.hpp>

#include "base/rt/search_path.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "base/process/helper_runner.hpp"
#include "engine/src/core/user_programs.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/vault/agent_events.hpp"
#include "engine/src/vault/gh_tool.hpp"

namespace pellakin::vault {
namespace {

constexpr record::Field<GitHubCliStatus> github_cli_status_fields[] = {
    {"installed", &GitHubCliStatus::installed}, {"signedIn", &GitHubCliStatus::signed_in},
    {"user", &GitHubCliStatus::user},           {"hint", &GitHubCliStatus::hint},
};

}  // namespace

Json github_cli_status_json(const GitHubCliStatus& status) {
  return record::to_json<GitHubCliStatus>(status, github_cli_status_fields);
}

GitHubCliStatus read_github_cli_status(const std::string& search_path) {
  if (!rt::find_program_outside_runs("gh", search_path)) {
    return {false, false, std::nullopt, "Install the GitHub CLI (gh) to use this connector."};
  }
  auto status = run_gh_command(search_path, {"auth", "status"});
  if (!status || !status->success) return {true, false, std::nullopt, "Sign in with `gh auth login` in a terminal."};
  GitHubCliStatus out{true, true, std::nullopt, std::nullopt};
  auto login = run_gh_command(search_path, {"api", "user", "-q", ".login"});
  if (login && login->success) {
    std::string user(text::trim(text::lossy_utf8(login->out)));
    if (!user.empty()) out.user = std::move(user);
  }
  return out;
}

GitHubCliStatus read_github_cli_status(core::Core& core) { return read_github_cli_status(core::user_program_path(core)); }

bool access_allows_github(std::string_view access) { return access == "edit" || access == "full"; }

Result<agent::Agent> set_agent_github_flag(sqlite::Database& db, const std::string& agent_id, bool enabled) {
  auto agent = load_existing_agent(db, agent_id);
  if (!agent) return agent;
  if (enabled && !access_allows_github(agent->access)) return fail("GitHub needs edit or full access");
  auto written = db.execute("UPDATE agents SET github = ?2 WHERE id = ?1", agent_id, int64_t{enabled ? 1 : 0});
  if (!written) return fail(db::sql_error_text(written.error()));
  return load_existing_agent(db, agent_id);
}

}  // namespace pellakin::vault
