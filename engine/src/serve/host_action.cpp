#include "engine/src/serve/host_action.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "engine/src/core/data_folder.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/remote/host_command.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/rt/usage_reason.hpp"
#include "engine/src/serve/call_word.hpp"
#include "engine/src/serve/host_context.hpp"
#include "engine/src/serve/serve_options.hpp"
#include "engine/src/tailscale/tailscale_serve.hpp"
#include "engine/src/tunnel/cloudflared_download.hpp"
#include "engine/src/tunnel/quick_link.hpp"

namespace pellakin::serve {
namespace {

// A folder made just now for the code holds no engine: no device could ever pair with it (a
// misspelt --data-dir, most often), and its address would be the default port's.
std::string no_engine_data_text(const std::filesystem::path& data_dir) {
  return fmt::format("no engine's data in {}: start `{}` first", data_dir.string(), core::serve_command_for(data_dir));
}

// The address the pairing text gave, when it is where a start listened last and a plain start
// would not (an earlier `--port 0`, `--port N` or `--bind`): with no engine running, that
// address may never answer again.
std::optional<std::string> last_start_address(sqlite::Database& db) {
  auto options = remote::read_remote_options(db);
  if (!options || !options->allowed_hosts.empty()) return std::nullopt;
  auto listen = db::read_setting(db, remote::key_listen);
  if (!listen || !*listen || **listen == fmt::format("127.0.0.1:{}", remote::default_remote_port)) return std::nullopt;
  return **listen;
}

std::string no_engine_yet_text(const std::filesystem::path& data_dir, const std::optional<std::string>& last_address) {
  const std::string start = core::serve_command_for(data_dir);
  if (!last_address)
    return fmt::format("No engine runs on {} yet: start `{}`, then enter the code within its 10 minutes.",
                       data_dir.string(), start);
  return fmt::format("No engine runs on {}: start `{}`, then enter the code within its 10 minutes. The server address "
                     "above is where the last start listened: enter the one this start prints after \"remote\" "
                     "(http://127.0.0.1:{} unless --port or --bind says otherwise).",
                     data_dir.string(), start, remote::default_remote_port);
}

}  // namespace

int serve_host_action(std::string_view action, OpenedData& data) {
  remote::TunnelHooks hooks;
  hooks.tailscale = tailscale::tailscale_action;
  hooks.running_quick_link = tunnel::running_quick_link_address;
  hooks.ensure_cloudflared = tunnel::ensure_cloudflared;
  hooks.stop_quick_link = [](sqlite::Database& db) { tunnel::clear_quick_link_leftovers(db.path().parent_path(), db); };
  auto outcome = remote::remote_host_command(data.db, std::string(action), data.args, hooks);
  if (!outcome)
    if (auto why = rt::usage_reason(outcome.error(), remote::remote_usage_refusal))
      outcome = rt::usage_refusal(remote_usage(), *why);
  const bool no_engine = action == "pair" && outcome && !data.made_folders.empty();
  if (no_engine) outcome = fail(no_engine_data_text(data.data_dir));
  int status = print_host_outcome(outcome, remote_usage());
  const auto last_address = action == "pair" && status == 0 ? last_start_address(data.db) : std::nullopt;
  data.db = sqlite::Database();
  if (no_engine) {
    undo_unused_data_folder(data);
    return status;
  }
  // Asked for in the second terminal while the first still builds: the code waits, nothing answers yet.
  // The start named as this call named the folder: a plain `serve` would never read this code.
  if (action == "pair" && status == 0 && !engine_answers(data.data_dir)) {
    const std::string note = no_engine_yet_text(data.data_dir, last_address) + "\n";
    std::fputs(note.c_str(), stderr);
  }
  return status;
}

}  // namespace pellakin::serve
