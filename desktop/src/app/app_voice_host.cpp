#include "desktop/src/app/app_voice_host.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/upload/upload_state.hpp"
#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/commands/account.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/tray/tray_window.hpp"

namespace pellakin::desktop {
namespace {

class AppVoiceHost final : public voice::VoiceHost {
 public:
  explicit AppVoiceHost(std::shared_ptr<UploadState> upload) : upload_(std::move(upload)) {}

  void emit_changed(Shell& shell) override {
    if (shell.has_window(kTrayLabel)) shell.emit_to_window(kTrayLabel, "voice-changed", Json(nullptr));
  }

  void open_tray_window(Shell& shell) override {
    if (shell.has_window(kTrayLabel)) return;
    auto icon = shell.tray_icon_rect();
    if (!icon) return;
    desktop::open_tray_window(shell, *icon, std::nullopt);
  }

  void restore_tray_display(Shell& shell) override { refresh_tray_texts(shell); }

  void notify(Shell& shell, const std::string& title, const std::string& body) override {
    show_notification(shell, title, body);
  }

  Status queue_recording(Shell& shell, Json request) override {
    auto pushed = queue_push(shell, ItemKind::recording, std::move(request));
    if (!pushed) return std::unexpected(pushed.error());
    return {};
  }

  bool recording_queued(const std::string& recording_id) override {
    std::lock_guard lock(upload_->queue.mutex);
    for (const auto& item : upload_->queue.items) {
      if (!item.payload.is_object()) continue;
      auto rec = item.payload.find("recording_id");
      if (rec != item.payload.end() && rec->is_string() && rec->get_ref<const std::string&>() == recording_id)
        return true;
    }
    return false;
  }

 private:
  std::shared_ptr<UploadState> upload_;
};

}  // namespace

std::shared_ptr<voice::VoiceHost> make_app_voice_host(std::shared_ptr<UploadState> upload) {
  return std::make_shared<AppVoiceHost>(std::move(upload));
}

}  // namespace pellakin::desktop
