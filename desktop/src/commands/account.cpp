#include "desktop/src/commands/account.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/src/app/app_events.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/voice/recording_folder.hpp"

namespace pellakin::desktop {

Result<std::string> queue_push(Shell& shell, ItemKind kind, Json payload) {
  if (auto ok = check_payload_path(payload); !ok) return std::unexpected(ok.error());
  auto& managed = shell.managed();
  auto upload = managed.get<UploadState>();
  auto id = queue_append(upload->queue, kind, std::move(payload),
                         current_account(*managed.get<AppState>(), *managed.get<AccountState>()));
  if (!id) return id;
  // Voice tasks queue from the runtime's threads: the windows hear of it on the main thread.
  shell.main_thread_link()->post([&shell] { emit_to_tray_and_capture(shell, "queue-changed"); });
  upload->wake.notify();
  return id;
}

rt::Task<Result<SaveOutcome>> queue_voice_note(Shell& shell, ItemKind kind, Json payload) {
  auto state = shell.managed().get<AppState>();
  auto upload = shell.managed().get<UploadState>();
  auto pushed = queue_push(shell, kind, std::move(payload));
  if (!pushed) co_return std::unexpected(pushed.error());
  SaveOutcome out{*pushed, "queued", std::nullopt, state->session->current_session().has_value()};
  if (!out.signed_in) co_return out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(80));
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::lock_guard lock(upload->queue.mutex);
    auto it = std::find_if(upload->queue.items.begin(), upload->queue.items.end(),
                           [&](const Item& item) { return item.id == out.id; });
    if (it == upload->queue.items.end()) {
      const auto& sent = upload->queue.delivered;
      if (std::find(sent.begin(), sent.end(), out.id) != sent.end()) {
        out.status = "saved";
      } else {
        out.status = "failed";
        out.error = "The item was discarded.";
      }
      co_return out;
    }
    if (it->status == ItemStatus::failed) {
      out.status = "failed";
      out.error = it->last_error;
      co_return out;
    }
  }
  out.signed_in = state->session->current_session().has_value();
  co_return out;
}

Json save_status_json(const SaveOutcome& outcome) {
  Json out = Json::object();
  out["status"] = outcome.status;
  out["id"] = outcome.id;
  out["error"] = outcome.error ? Json(*outcome.error) : Json(nullptr);
  out["signed_in"] = outcome.signed_in;
  return out;
}

Result<Json> get_settings_command(const CommandInputs& in) {
  auto state = in.state<AppState>();
  std::lock_guard lock(state->settings_mutex);
  return desktop_settings_json(state->settings);
}

Result<Json> set_settings_command(const CommandInputs& in) {
  DesktopSettings next;
  if (auto ok = read_desktop_settings(in.value("settings"), next); !ok)
    return std::unexpected(fmt::format("invalid argument settings of command set_settings: {}", ok.error()));
  auto state = in.state<AppState>();
  // The file first: a change that could not be kept is refused and the old settings stay.
  if (auto saved = save_state(state->data_dir / "settings.json", json::write_pretty(desktop_settings_json(next)),
                              log::kCore, "settings");
      !saved)
    return std::unexpected(saved.error());
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings = next;
  }
  return desktop_settings_json(next);
}

Result<Json> queue_status_command(const CommandInputs& in) {
  return queue_status_view(in.state<UploadState>()->queue);
}

Result<Json> queue_retry_command(const CommandInputs& in) {
  auto upload = in.state<UploadState>();
  if (auto retried = queue_retry_item(upload->queue, in.text("id")); !retried) return std::unexpected(retried.error());
  emit_to_tray_and_capture(in.shell(), "queue-changed");
  upload->wake.notify();
  return Json(nullptr);
}

Result<Json> queue_discard_command(const CommandInputs& in) {
  const auto data_dir = in.state<AppState>()->data_dir;
  if (auto discarded = queue_discard_item(in.state<UploadState>()->queue, in.text("id"), [&](const std::string& recording) {
        voice::remove_recording(data_dir, recording);
      });
      !discarded)
    return std::unexpected(discarded.error());
  emit_to_tray_and_capture(in.shell(), "queue-changed");
  return Json(nullptr);
}

}  // namespace pellakin::desktop
