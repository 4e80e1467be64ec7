#pragma once
// Browser profiles: named folders under the data folder's "browser-profiles" that the browser
// tool fills and reads (cookies and the like). The engine only makes, lists, totals and removes
// them, and records which agent uses which.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::computer {

inline constexpr std::string_view kProfilesFolder = "browser-profiles";

struct BrowserProfile {
  std::string name;
  std::string path;
  uint64_t bytes = 0;
  int64_t created_at = 0;  // ms since 1970
};

Json browser_profile_json(const BrowserProfile& profile);

// 1 to 32 bytes of a-z, 0-9 and "-"; else "Invalid profile name".
Status check_browser_profile_name(std::string_view name);
// The profile folder (not a link to one), or "Unknown browser profile". The caller checks the
// name first.
Result<BrowserProfile> load_browser_profile(const std::filesystem::path& data_dir, const std::string& name);
// Bytes of the regular files below the folder; links and special files count nothing.
uint64_t folder_size(const std::filesystem::path& folder);
// "{description} (os error {number})"
std::string os_error_text(const std::error_code& error);

Result<dispatch::BlockingJob> list_browser_profiles_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> create_browser_profile_command(const dispatch::CommandContext& ctx,
                                                             dispatch::NameRequest r);
Result<dispatch::BlockingJob> delete_browser_profile_command(const dispatch::CommandContext& ctx,
                                                             dispatch::NameRequest r);

struct SetAgentBrowserProfileRequest {
  std::string agent_id;
  std::optional<std::string> name;
};
inline constexpr auto set_agent_browser_profile_args = dispatch::arg_fields<SetAgentBrowserProfileRequest>({
    dispatch::arg<&SetAgentBrowserProfileRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&SetAgentBrowserProfileRequest::name>("name", dispatch::TextUse::system),
});
Result<dispatch::BlockingJob> set_agent_browser_profile_command(const dispatch::CommandContext& ctx,
                                                                SetAgentBrowserProfileRequest r);

}  // namespace pellakin::computer
