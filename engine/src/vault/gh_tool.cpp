#include "engine/src/vault/gh_tool.hpp"

#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::vault {

Result<ToolOutput> run_gh_command(const std::string& search_path, const std::vector<std::string>& args) {
  auto gh = rt::find_program_outside_runs("gh", search_path);
  if (!gh) return fail("gh is not installed");
  return run_tool({.program = *gh, .args = args, .path = search_path, .limit = std::chrono::seconds(5)});
}

std::optional<std::string> gh_auth_token(const std::string& search_path) {
  auto out = run_gh_command(search_path, {"auth", "token"});
  if (!out || !out->success) return std::nullopt;
  std::string token(text::trim(text::lossy_utf8(out->out)));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace pellakin::vault
