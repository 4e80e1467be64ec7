// The engine's lines on its standard output, applied to the supervisor's status.
#include "desktop/src/runner/engine_supervisor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/text/utf8.hpp"
#include "desktop/src/runner/engine_protocol.hpp"
#include "desktop/src/runner/secret_redaction.hpp"

namespace pellakin::desktop::runner {

void EngineSupervisor::apply_line(const std::string& raw, pid_t pid) {
  if (!text::is_valid_utf8(raw)) return;
  auto parsed = json::parse(text::trim(raw));
  if (!parsed || !parsed->is_object()) return;
  auto type_it = parsed->find("type");
  if (type_it == parsed->end() || !type_it->is_string()) return;
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "ready") {
    auto protocol_it = parsed->find("protocol");
    uint64_t protocol = protocol_it != parsed->end() && protocol_it->is_number_unsigned() ? protocol_it->get<uint64_t>() : 0;
    auto version_it = parsed->find("version");
    auto version = engine_text_field(version_it == parsed->end() ? nullptr : &*version_it, 40).value_or("");
    log(SupervisorLogLevel::info, fmt::format("engine: ready (version {}, protocol {})", version, protocol));
    if (protocol != 1)
      log(SupervisorLogLevel::warn, fmt::format("engine: speaks protocol {}, this app speaks {}", protocol, 1));
    std::lock_guard lock(mutex_);
    if (status_.child_present && status_.child_pid == pid && !version.empty()) status_.engine_version = version;
    return;
  }
  if (type == "fatal") {
    auto code_it = parsed->find("code");
    auto message_it = parsed->find("message");
    auto code = engine_text_field(code_it == parsed->end() ? nullptr : &*code_it, 64).value_or("");
    auto message = engine_text_field(message_it == parsed->end() ? nullptr : &*message_it, 300).value_or("");
    auto told = redact_secrets(message, secrets_now());
    log(SupervisorLogLevel::warn, redact_secrets(fmt::format("engine: fatal ({}): {}", code, told), secrets_now()));
    std::lock_guard lock(mutex_);
    if (status_.child_present && status_.child_pid == pid && !told.empty()) status_.child_fatal = std::move(told);
    return;
  }
  if (type == "set_result") return apply_set_result(*parsed, pid);
  if (type == "ask") {
    auto what = parsed->find("what");
    auto id = parsed->find("id");
    if (what == parsed->end() || *what != "dev_folder" || id == parsed->end() || !id->is_string()) return;
    const auto& text = id->get_ref<const std::string&>();
    const bool plain = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
      return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
    if (!plain) return;
    {
      std::lock_guard lock(mutex_);
      if (!status_.child_present || status_.child_pid != pid) return;
      status_.ask_id = text;
    }
    changed();
    return;
  }
  if (type != "status") return;
  auto status = read_runner_status(*parsed);
  if (!status) return;
  {
    std::lock_guard lock(mutex_);
    if (!status_.child_present || status_.child_pid != pid) return;
    // The sent site list shows until the engine confirms it.
    if (status_.sent_sites && (status_.sent_sites_accepted || status->allowed_domains == status_.sent_sites)) {
      status_.sent_sites.reset();
      status_.sent_sites_accepted = false;
    }
    status_.child_reported = true;
    status_.start_error.reset();
    if (status_.engine == status) return;
    status_.engine = std::move(status);
  }
  changed();
}

namespace {

// Appended unless the list is full: a full list drops the new entry, not an old one.
template <class T>
void append_bounded(std::vector<T>& list, std::size_t most, T item) {
  if (list.size() < most) list.push_back(std::move(item));
}

}  // namespace

void EngineSupervisor::apply_set_result(const Json& line, pid_t pid) {
  auto ok_it = line.find("ok");
  if (ok_it == line.end() || !ok_it->is_boolean()) return;
  const bool ok = ok_it->get<bool>();
  auto field_it = line.find("field");
  std::optional<SetKind> kind;
  if (field_it != line.end() && field_it->is_string()) kind = set_kind_of_field(field_it->get_ref<const std::string&>());
  auto message_it = line.find("message");
  auto message = engine_text_field(message_it == line.end() ? nullptr : &*message_it, 300);
  std::string info;
  {
    std::lock_guard lock(mutex_);
    if (!status_.child_present || status_.child_pid != pid) return;
    auto& pending = status_.pending_sets;
    if (kind) {
      if (auto found = std::find(pending.begin(), pending.end(), *kind); found != pending.end()) pending.erase(found);
    } else if (!pending.empty()) {
      kind = pending.front();
      pending.pop_front();
    }
    if (!kind) {
      info = fmt::format("engine: an answer to no question (ok: {})", ok);
    } else {
      switch (*kind) {
        case SetKind::DevFolder:
          if (!ok) {
            info = "engine: refused Dev's folder";
            append_bounded(status_.dev_folder_errors, kMostRefusals,
                           message.value_or("The agent engine did not accept this folder. Choose another folder."));
          }
          break;
        case SetKind::AllowedDomains:
          if (ok) {
            status_.site_error.reset();
            if (status_.sent_sites) status_.sent_sites_accepted = true;
          } else {
            info = "engine: refused the site list";
            status_.sent_sites.reset();
            status_.sent_sites_accepted = false;
            status_.site_error = message.value_or("The agent engine did not accept this change. The list is as it was.");
          }
          break;
        case SetKind::ComputerAccess:
          info = ok ? "engine: computer access changed" : "engine: refused the change of computer access";
          if (!ok)
            append_bounded(status_.computer_access_errors, kMostRefusals,
                           message.value_or("The setting could not be changed."));
          break;
        case SetKind::ComputerUse:
          info = ok ? "engine: computer use answer taken" : "engine: refused the computer use answer";
          if (!ok)
            append_bounded(status_.computer_use_errors, kMostRefusals, message.value_or("The setting could not be changed."));
          break;
        case SetKind::DeployCommand:
          info = fmt::format("engine: deploy command {}", ok ? "saved" : "refused");
          append_bounded(status_.deploy_answers, kMostDeployAnswers,
                         ok ? SetAnswer{true, std::nullopt}
                            : SetAnswer{false, message.value_or("The deploy command was not saved.")});
          break;
        case SetKind::GithubSignIn:
          info = fmt::format("engine: GitHub sign-in step {}", ok ? "taken" : "refused");
          if (!ok)
            append_bounded(status_.deploy_answers, kMostDeployAnswers,
                           SetAnswer{false, message.value_or("The GitHub sign-in could not be started.")});
          break;
      }
    }
  }
  if (!info.empty()) log(SupervisorLogLevel::info, info);
  changed();
}

std::optional<SetKind> set_kind_of_field(std::string_view field) {
  if (field == "dev_folder" || field == "dev_folder_add") return SetKind::DevFolder;
  if (field == "allowed_domains") return SetKind::AllowedDomains;
  if (field == "computer_access") return SetKind::ComputerAccess;
  if (field == "computer_use") return SetKind::ComputerUse;
  if (field == "deploy_command") return SetKind::DeployCommand;
  if (field == "github_sign_in") return SetKind::GithubSignIn;
  return std::nullopt;
}

}  // namespace pellakin::desktop::runner
