#include "engine/src/platform_commands/platform_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/process/self.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/platform_commands/keep_awake.hpp"
#include "engine/src/platform/keep_awake_program.hpp"
#include "engine/src/platform/login_item.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::platform {
namespace {

Result<std::filesystem::path> login_item_file(core::Core& core) {
  // Without a home folder the item would land relative to the working folder.
  if (core.keep_awake.home.empty()) return fail("Not supported on this system");
  return platform::login_item_path(core.keep_awake.home);
}

Status store_flag(core::Core& core, std::string_view key, bool value) {
  return core.with_db([&](sqlite::Database& db) { return db::write_setting(db, key, value ? "true" : "false"); });
}

}  // namespace

Status write_launch_agent(core::Core& core, bool on) {
  auto file = login_item_file(core);
  if (!file) return std::unexpected(file.error());
  if (!on) {
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return fail(fs::errno_text(errno));
    return {};
  }
  auto exe = process::current_exe();
  if (!exe) return fail(fs::errno_text(ENOENT));
  // The engine alone would only print its usage: the item starts the server on this folder.
  std::error_code ec;
  auto data_dir = std::filesystem::absolute(core.data_dir, ec);
  if (ec) return fail(ec.message());
  auto text = platform::login_item_text({*exe, "serve", "--data-dir", data_dir.string()});
  if (!text) return std::unexpected(text.error());
  if (auto made = fs::create_dirs(file->parent_path(), 0700); !made) return made;
  return fs::write_file_atomic(*file, *text, 0644);
}

Result<Json> platform_state(core::Core& core) {
  auto file = login_item_file(core);
  struct stat st;
  bool start_at_login = file && ::stat(file->c_str(), &st) == 0;
  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  bool close_to_tray = core.with_db([](sqlite::Database& db) {
    auto v = db::read_setting(db, "closeToTray");
    return v && *v && **v == "true";
  });
  bool can_keep_awake =
      platform::keep_awake_command(core.keep_awake.program, keep_awake_search_path(core.keep_awake), ::getpid())
          .has_value();
  Json supports = Json::object();
  supports["startAtLogin"] = file.has_value();
  supports["keepAwake"] = can_keep_awake;
  supports["tray"] = true;
  Json state = Json::object();
  state["startAtLogin"] = start_at_login;
  state["keepAwake"] = settings->keep_awake;
  state["closeToTray"] = close_to_tray;
  state["supports"] = std::move(supports);
  return state;
}

Result<Json> set_platform(core::Core& core, const PlatformChange& change) {
  if (change.start_at_login) {
    if (auto r = write_launch_agent(core, *change.start_at_login); !r) return std::unexpected(r.error());
  }
  if (change.close_to_tray) {
    if (auto r = store_flag(core, "closeToTray", *change.close_to_tray); !r) return std::unexpected(r.error());
  }
  if (change.keep_awake) {
    if (auto r = store_flag(core, "keepAwake", *change.keep_awake); !r) return std::unexpected(r.error());
    if (auto r = apply_keep_awake(core); !r) return std::unexpected(r.error());
  }
  return platform_state(core);
}

Result<dispatch::BlockingJob> get_platform_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob(
      [core = ctx.core]() -> dispatch::CommandReply { return dispatch::take_record_reply(platform_state(*core)); });
}

Result<dispatch::BlockingJob> set_platform_command(const dispatch::CommandContext& ctx, SetPlatformRequest r) {
  PlatformChange change;
  change.start_at_login = r.start_at_login;
  change.keep_awake = r.keep_awake;
  change.close_to_tray = r.close_to_tray;
  return dispatch::BlockingJob([core = ctx.core, change]() -> dispatch::CommandReply {
    return dispatch::take_record_reply(set_platform(*core, change));
  });
}

}  // namespace pellakin::platform
