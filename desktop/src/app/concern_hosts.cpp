#include "desktop/src/app/concern_hosts.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/account/account_refresh.hpp"
#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/tray/tray_menu.hpp"
#include "desktop/src/video/capture/status.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop {
namespace {

std::optional<std::string> account_of(AccountState& account) {
  std::lock_guard lock(account.mutex);
  return account.id;
}

class AppUploadHost final : public UploadHost {
 public:
  AppUploadHost(Shell& shell, std::shared_ptr<AppState> app, std::shared_ptr<AccountState> account)
      : shell_(&shell), app_(std::move(app)), account_(std::move(account)) {}

  std::filesystem::path data_dir() const override { return app_->data_dir; }
  std::shared_ptr<ServiceClient> service() const override { return app_->service; }
  bool signed_in() const override { return app_->session->current_session().has_value(); }
  std::optional<std::string> confirmed_account() override {
    if (!account_->known) return std::nullopt;
    return account_of(*account_);
  }
  ServiceResult<std::string> ask_account() override {
    // A renewed expiry is news for the windows, as when the poller asks.
    auto renewed = [link = shell_->main_thread_link(), shell = shell_] {
      link->post([shell] { emit_auth_changed(*shell); });
    };
    return whoami_refresh(*app_, *account_, renewed);
  }
  void service_reachable(bool reachable) override { account_->service_reachable = reachable; }
  void attempt_done(bool signed_out) override {
    shell_->main_thread_link()->post([shell = shell_, signed_out] {
      emit_to_tray_and_capture(*shell, "queue-changed");
      if (signed_out) emit_auth_changed(*shell);
    });
  }

 private:
  Shell* shell_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<AccountState> account_;
};

}  // namespace

std::shared_ptr<AgentsHost> agents_host(std::shared_ptr<AppState> app, std::shared_ptr<AccountState> account) {
  auto host = std::make_shared<AgentsHost>();
  host->data_dir = app->data_dir;
  host->base_url = app->base_url;
  host->install_id = app->install_id;
  host->http = app->http;
  host->session = app->session;
  host->session_ended = [service = app->service] {
    if (service && service->session_ended) service->session_ended();
  };
  host->confirmed_account = [account] { return account_of(*account); };
  return host;
}

std::shared_ptr<update::UpdateHost> update_host(std::shared_ptr<AppState> app) {
  auto host = std::make_shared<update::UpdateHost>();
  host->service_url = app->base_url;
  host->http = app->http;
  host->redraw_tray_menu = [](Shell& shell) { rebuild_tray_menu(shell, true); };
  host->recording_watch = [](Shell& shell) -> update::UpdateHost::RecordingNow {
    return [capture = shell.managed().get<video::capture::CaptureState>(),
            voice = shell.managed().get<voice::VoiceState>()]() -> std::optional<update::Recording> {
      using video::capture::CapturePhase;
      if (capture && static_cast<CapturePhase>(capture->phase.load()) != CapturePhase::idle)
        return update::Recording{"screen-recording", "A screen recording is running."};
      if (voice) {
        std::lock_guard lock(voice->mutex);
        // Its transcription too: until it ends the audio is only in memory.
        const bool dictation = voice->activity.mode == voice::VoiceMode::dictation;
        const std::string what = dictation ? "dictation" : "voice-note";
        if (voice->activity.phase == voice::VoicePhase::recording)
          return update::Recording{what, dictation ? "A dictation is being recorded." : "A voice note is being recorded."};
        if (voice->activity.phase != voice::VoicePhase::idle)
          return update::Recording{what, dictation ? "A dictation is being transcribed."
                                                   : "A voice note is being transcribed."};
      }
      return std::nullopt;
    };
  };
  return host;
}

std::shared_ptr<UploadHost> upload_host(Shell& shell, std::shared_ptr<AppState> app,
                                        std::shared_ptr<AccountState> account) {
  return std::make_shared<AppUploadHost>(shell, std::move(app), std::move(account));
}

}  // namespace pellakin::desktop
