#include "desktop/src/app/deploy_results.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/src/log/log.hpp"
#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/tray/tray_actions.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kDeployNoticeLog = "corvessa_desktop_lib::deploycmd";

const char* outcome_name(runner::DeployOutcome outcome) {
  switch (outcome) {
    case runner::DeployOutcome::Green: return "Green";
    case runner::DeployOutcome::Red: return "Red";
    case runner::DeployOutcome::TimedOut: return "TimedOut";
    case runner::DeployOutcome::Failed: return "Failed";
  }
  return "";
}

}  // namespace

void emit_deploy_answer(const std::shared_ptr<MainThreadLink>& link, Shell& shell, bool ok,
                        std::optional<std::string> message) {
  Json payload = Json::object();
  payload["ok"] = ok;
  payload["message"] = message ? Json(*message) : Json(nullptr);
  (void)link->post([&shell, payload = std::move(payload)] {
    if (shell.has_window(kDeployWindowLabel)) shell.emit_to_window(kDeployWindowLabel, "deploy-command-answer", payload);
  });
}

void refresh_deploy_window(const std::shared_ptr<MainThreadLink>& link, Shell& shell,
                           std::shared_ptr<runner::EngineSupervisor> supervisor) {
  (void)link->post([&shell, supervisor = std::move(supervisor)] {
    if (!shell.has_window(kDeployWindowLabel)) return;
    if (supervisor && supervisor->assistant_using_mac()) {
      shell.destroy_window(kDeployWindowLabel);
      log::info(kDeployNoticeLog, "deploy command: window closed, an assistant is using this computer");
      return;
    }
    while (supervisor) {
      std::optional<runner::SetAnswer> answer;
      supervisor->with_status([&](runner::SupervisorStatus& s) {
        if (s.deploy_answers.empty()) return;
        answer = std::move(s.deploy_answers.front());
        s.deploy_answers.erase(s.deploy_answers.begin());
      });
      if (!answer) break;
      Json payload = Json::object();
      payload["ok"] = answer->ok;
      payload["message"] = answer->message ? Json(*answer->message) : Json(nullptr);
      shell.emit_to_window(kDeployWindowLabel, "deploy-command-answer", payload);
    }
    shell.emit_to_window(kDeployWindowLabel, "deploy-command-changed", Json(nullptr));
  });
}

std::vector<runner::DeployEnded> take_ended_deploys(const std::vector<runner::DeployEnded>& ended, uint64_t& mark) {
  std::vector<runner::DeployEnded> fresh;
  uint64_t newest = mark;
  for (const auto& end : ended) {
    if (end.at_ms <= mark) continue;
    fresh.push_back(end);
    newest = std::max(newest, end.at_ms);
  }
  mark = newest;
  return fresh;
}

std::string ended_deploy_text(const runner::DeployEnded& end) {
  const std::string folder = end.folder.empty() ? "a project folder" : end.folder;
  switch (end.outcome) {
    case runner::DeployOutcome::Green:
      return fmt::format("The deploy of {} went through. The assistant's report could not say so: check the live site.",
                         folder);
    case runner::DeployOutcome::Red:
      return fmt::format(
          "The deploy of {} did not go through. The assistant's report could not say so: look at it yourself.", folder);
    case runner::DeployOutcome::TimedOut:
      return fmt::format("The deploy of {} was stopped after its time limit. Look at it yourself.", folder);
    case runner::DeployOutcome::Failed:
      return fmt::format("The deploy of {} could not be run. Look at it yourself.", folder);
  }
  return {};
}

void notify_ended_deploys(Shell& shell, runner::EngineSupervisor& supervisor) {
  std::vector<runner::DeployEnded> fresh;
  supervisor.with_status([&](runner::SupervisorStatus& s) {
    if (s.engine) fresh = take_ended_deploys(s.engine->deploy_ended, s.last_deploy_notice_ms);
  });
  for (const auto& end : fresh) {
    log::info(kDeployNoticeLog, "deploy: one ended after its run ({})", outcome_name(end.outcome));
    show_notification(shell, "A deploy ended after its assistant had finished", ended_deploy_text(end));
  }
}

}  // namespace pellakin::desktop
