#include "engine/src/computer/cookie_import.hpp"

#include <atomic>
#include <filesystem>

#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/browser_profiles.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {
namespace {

std::atomic<int64_t> import_limit_ms{60'000};

// A jar must be a regular file of the user's, never one of the engine's own files: the tool
// would copy whatever it reads into a profile the page reader then carries around.
bool usable_cookie_jar(const std::filesystem::path& data_dir, const std::string& jar) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::status(jar, ec)) || ec) return false;
  std::filesystem::path real = std::filesystem::canonical(jar, ec);
  if (ec) return false;
  std::filesystem::path data = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) return true;
  auto [d, r] = std::mismatch(data.begin(), data.end(), real.begin(), real.end());
  return d != data.end();
}

// The tool runs code of its own: none of the engine's secrets go with it, neither the known
// variables nor any variable that holds a registered secret.
void scrub_cookie_tool_env(process::Command& command) {
  rt::scrub_child_env(command);
  std::vector<std::string> holding;
  for (const auto& [name, value] : command.environment()) {
    if (!value.empty() && rt::redact_secrets(value) != value) holding.push_back(name);
  }
  for (const auto& name : holding) command.env_remove(name);
}

}  // namespace

std::chrono::milliseconds cookie_import_limit() { return std::chrono::milliseconds(import_limit_ms.load()); }
// test seam
void set_cookie_import_limit(std::chrono::milliseconds limit) { import_limit_ms.store(limit.count()); }

std::string cookie_import_detail(std::string_view err) {
  std::string text(text::trim(text::lossy_utf8(err)));
  text = rt::redact_secrets(text);
  return std::string(text::truncate_bytes(text, 300));
}

rt::Task<dispatch::CommandReply> import_browser_cookies_command(dispatch::CommandContext ctx,
                                                                ImportBrowserCookiesRequest r) {
  core::CorePtr core = ctx.core;
  if (auto ok = check_browser_profile_name(r.name); !ok) co_return std::unexpected(ok.error());
  auto profile = load_browser_profile(core->data_dir, r.name);
  if (!profile) co_return std::unexpected(profile.error());
  if (!usable_cookie_jar(core->data_dir, r.cookie_jar)) co_return fail("Cookie jar not found");
  auto settings = core::load_settings(*core);
  if (!settings) co_return std::unexpected(settings.error());
  std::string wanted = settings->browser == "vorn" && settings->browser_path ? *settings->browser_path : "vorn";
  auto program = process::find_executable(wanted, core->child_path.snapshot());
  if (!program) co_return fail("vorn is not installed");

  process::Command command(*program);
  command.args({"import", "--profile-dir", profile->path, "--cookie-jar", r.cookie_jar}).new_process_group(true);
  scrub_cookie_tool_env(command);
  process::RunOptions options;
  options.timeout = cookie_import_limit();
  options.max_output = 1024 * 1024;
  // Dropping the command drops the child, which ends its group.
  auto run = process::run_async(std::move(command), options);
  auto ran = co_await std::move(run);
  if (!ran) co_return std::unexpected(ran.error());
  if (ran->timed_out) co_return fail("Cookie import timed out");
  if (!ran->status.success()) co_return fail("Cookie import failed: " + cookie_import_detail(ran->err));
  auto after = load_browser_profile(core->data_dir, r.name);
  if (!after) co_return std::unexpected(after.error());
  co_return json::write(browser_profile_json(*after));
}

}  // namespace pellakin::computer
