#include "engine/src/automation/automation_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/automation/automation_server.hpp"
#include "engine/src/automation/automation_settings.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::automation {
namespace {

template <class F>
auto under_db(core::Core& core, F&& f) {
  return core.with_db(std::forward<F>(f));
}

Result<std::optional<std::string>> read_text_setting(core::Core& core, std::string_view key) {
  auto v = under_db(core, [&](sqlite::Database& db) { return db::read_setting(db, key); });
  if (!v) return std::unexpected(db::sql_error_text(v.error()));
  return std::move(*v);
}

// Created new and exclusively at a dot name beside the file, then renamed over it.
Status write_connection_file(const std::filesystem::path& dir, const std::string& name, std::string_view content) {
  auto partial = dir / ("." + name + ".partial");
  ::unlink(partial.c_str());
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fs::errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return fail(fs::errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(fs::errno_text(errno));
  if (::rename(partial.c_str(), (dir / name).c_str()) != 0) return fail(fs::errno_text(errno));
  return {};
}

Status write_files_now(const std::filesystem::path& dir, const AutomationSettings& view) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return fail(fs::errno_text(errno));
  const std::string& token = *view.token;
  const std::pair<std::string, std::string> files[] = {
      {"url", *view.base_url + "\n"},
      {"token", token + "\n"},
      {"headers", "Authorization: Bearer " + token + "\n"},
  };
  for (const auto& [name, content] : files) {
    if (auto w = write_connection_file(dir, name, content); !w) return w;
  }
  return {};
}

Result<std::string> settings_reply(core::Core& core) {
  auto view = load_automation_settings(core);
  if (!view) return std::unexpected(view.error());
  return automation_settings_json(*view);
}

}  // namespace

Result<AutomationSettings> load_automation_settings(core::Core& core) {
  AutomationSettings view;
  auto ids = under_db(core, [](sqlite::Database& db) { return read_automation_agent_ids(db); });
  if (!ids) return std::unexpected(ids.error());
  view.agent_ids = std::move(*ids);
  auto port = under_db(core, [](sqlite::Database& db) { return read_automation_port_setting(db); });
  if (!port) return std::unexpected(port.error());
  if (!*port) return view;
  auto on = under_db(core, [](sqlite::Database& db) { return automation_enabled_on(db); });
  if (!on || !*on) return view;
  view.enabled = true;
  view.port = **port;
  view.base_url = fmt::format("http://127.0.0.1:{}", **port);
  auto feed = read_text_setting(core, "automationFeedToken");
  if (!feed) return std::unexpected(feed.error());
  auto token = read_text_setting(core, "automationToken");
  if (!token) return std::unexpected(token.error());
  view.token = std::move(*token);
  if (*feed) view.feed_url = fmt::format("{}/feed/{}.ics", *view.base_url, **feed);
  view.files_dir = text::lossy_utf8(automation_files_dir(core.data_dir).string());
  return view;
}

std::string automation_settings_json(const AutomationSettings& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["port"] = s.port ? Json(*s.port) : Json(nullptr);
  out["token"] = opt(s.token);
  out["baseUrl"] = opt(s.base_url);
  out["feedUrl"] = opt(s.feed_url);
  out["agentIds"] = s.agent_ids;
  out["filesDir"] = opt(s.files_dir);
  return json::write(out);
}

void remove_automation_files(const std::filesystem::path& dir) {
  for (const char* name : {"url", "token", "headers"}) ::unlink((dir / name).c_str());
  ::rmdir(dir.c_str());
}

void write_automation_files(core::Core& core) {
  const auto dir = automation_files_dir(core.data_dir);
  auto view = load_automation_settings(core);
  if (!view || !view->enabled || !view->token || !view->base_url) {
    remove_automation_files(dir);
    return;
  }
  if (auto w = write_files_now(dir, *view); !w) {
    std::fprintf(stderr, "automation files not written: %s\n", w.error().c_str());
  }
}

rt::Task<void> start_automation_at_serve(std::shared_ptr<AutomationServerState> state) {
  auto held = co_await state->automation.lock();
  auto core = state->core;
  auto enabled_task = rt::run_blocking([core] {
    return core->with_db([](sqlite::Database& db) { return automation_enabled_on(db); });
  });
  auto enabled = co_await std::move(enabled_task);
  if (enabled && *enabled) {
    auto start_task = start_automation_listener(state);
    auto started = co_await std::move(start_task);
    if (!started) std::fprintf(stderr, "automation API not started: %s\n", started.error().c_str());
  }
  auto files_task = rt::run_blocking([core] { write_automation_files(*core); });
  co_await std::move(files_task);
}

rt::Task<void> stop_automation_at_serve(std::shared_ptr<AutomationServerState> state) {
  auto held = co_await state->automation.lock();
  auto stop_task = stop_automation_listener(state);
  co_await std::move(stop_task);
  // The files say how to reach a running API: none is left to reach.
  auto files_task = rt::run_blocking([dir = automation_files_dir(state->core->data_dir)] { remove_automation_files(dir); });
  co_await std::move(files_task);
}

Result<dispatch::BlockingJob> get_automation_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> dispatch::CommandReply { return settings_reply(*core); });
}

Result<dispatch::BlockingJob> set_automation_agent_command(const dispatch::CommandContext& ctx,
                                                           dispatch::AgentSwitchRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = std::move(r.agent_id), on = r.enabled]() -> dispatch::CommandReply {
        auto changed = core->with_db([&](sqlite::Database& db) { return update_automation_agents(db, id, on); });
        if (!changed) return std::unexpected(changed.error());
        return settings_reply(*core);
      });
}

rt::Task<dispatch::CommandReply> set_automation_command(dispatch::CommandContext ctx, SetAutomationRequest r) {
  auto state = ctx.server;
  if (!state) co_return fail("The automation API is served only by `pellakin serve`");
  auto core = state->core;
  auto held = co_await state->automation.lock();

  auto tokens_task = rt::run_blocking([core, on = r.enabled, rotate_now = r.rotate_token] {
    return core->with_db([&](sqlite::Database& db) { return ensure_automation_tokens(db, on, rotate_now); });
  });
  if (auto tokens = co_await std::move(tokens_task); !tokens) co_return std::unexpected(tokens.error());
  if (r.enabled) {
    auto start_task = start_automation_listener(state);
    if (auto started = co_await std::move(start_task); !started) co_return std::unexpected(started.error());
  } else {
    auto stop_task = stop_automation_listener(state);
    co_await std::move(stop_task);
  }
  auto finish_task = rt::run_blocking([core, on = r.enabled]() -> dispatch::CommandReply {
    auto stored = core->with_db(
        [&](sqlite::Database& db) { return db::write_setting(db, "automationEnabled", on ? "true" : "false"); });
    if (!stored) return std::unexpected(stored.error());
    write_automation_files(*core);
    return settings_reply(*core);
  });
  auto reply = co_await std::move(finish_task);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(*reply);
}

}  // namespace pellakin::automation
