#include "engine/src/computer/helper_request.hpp"

#include <thread>

#include "base/text/utf8.hpp"
#include "engine/src/computer/child_runner.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/helper_install.hpp"
#include "engine/src/computer/real_computer.hpp"
#include "engine/src/computer/step_timings.hpp"

namespace pellakin::computer {
namespace {

constexpr std::string_view kSettingsPlace = "System Settings > Privacy & Security";

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HelperError error_from(const Json& reply) {
  HelperError error;
  auto it = reply.find("error");
  if (it == reply.end() || !it->is_object()) return error;
  const Json& e = *it;
  error.code = text_member(e, "code");
  error.message = text_member(e, "message");
  const Json disposition = e.contains("disposition") ? e["disposition"] : Json();
  error.delivery = text_member(disposition, "delivery");
  const bool retry_safe = text_member(disposition, "retry") == "safe";
  bool fresh = false;
  if (auto r = e.find("recovery"); r != e.end() && r->is_object()) {
    auto f = r->find("requires_fresh_snapshot");
    fresh = f != r->end() && f->is_boolean() && f->get<bool>();
  }
  error.retryable = retry_safe && !fresh && error.code != "STALE_REF" && error.code != "ACTION_NOT_SUPPORTED" &&
                    error.code != "POLICY_DENIED";
  return error;
}

// One run of the launcher and the reading of its reply.
HelperReply attempt(RealComputer& computer, const HelperCheck& check, const std::vector<std::string>& args,
                    const std::optional<std::string>& input, const std::shared_ptr<std::atomic<bool>>& stop,
                    uint64_t generation) {
  ToolRun run;
  run.program = check.launcher.string();
  run.args = args;
  run.input = input;
  run.timeout = computer.setup().helper_timeout;
  run.stop = stop;
  run.stop_generation = &computer.stop_generation();
  run.generation_at_start = generation;
  run.helper_home = computer.setup().computer_dir / "ad-home";
  run.macos_helper = check.macos_helper;
  const auto start = std::chrono::steady_clock::now();
  auto output = run_computer_child(run);
  record_step_timing("helper", start);
  if (!output) return std::unexpected(HelperFailure(output.error()));

  std::string candidate;
  auto reply = json::parse(output->out);
  if (!reply) {
    candidate = std::string(kUnreadableAnswer);
  } else {
    std::string version = text_member(*reply, "version");
    if (!reply->is_object() || version.size() < 2 || !version.starts_with("2.")) {
      candidate = "unsupported computer helper output version " + clip_one_line(version, 20);
    } else {
      auto ok = reply->find("ok");
      if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
        return reply->contains("data") ? (*reply)["data"] : Json();
      }
      return std::unexpected(HelperFailure(error_from(*reply)));
    }
  }
  if (output->exited && output->code == 0 && !output->out.empty()) return std::unexpected(HelperFailure(candidate));
  return std::unexpected(HelperFailure(exit_failure_text(*output, candidate)));
}

}  // namespace

HelperReply read_helper_reply(RealComputer& computer, std::vector<std::string> args, std::optional<std::string> input,
                              std::shared_ptr<std::atomic<bool>> stop) {
  auto check = ensure_helper(computer);
  if (!check) return std::unexpected(HelperFailure(check.error()));
  if (auto r = ensure_private_dir(computer.setup().computer_dir / "ad-home"); !r) {
    return std::unexpected(HelperFailure(r.error()));
  }
  const uint64_t generation = computer.stop_generation().load();
  auto first = attempt(computer, *check, args, input, stop, generation);
  if (first) return first;
  const auto* error = std::get_if<HelperError>(&first.error());
  // A wait already waited its whole time.
  if (!error || !error->retryable || (!args.empty() && args.front() == "wait")) return first;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (stop && stop->load()) return std::unexpected(HelperFailure(std::string(kStoppedMouseAction)));
  if (computer.stop_generation().load() != generation) return std::unexpected(HelperFailure(std::string(kStoppedAction)));
  return attempt(computer, *check, args, input, stop, generation);
}

std::string helper_failure_text(RealComputer& computer, const HelperFailure& failure) {
  if (const auto* text = std::get_if<std::string>(&failure)) return *text;
  const auto& error = std::get<HelperError>(failure);
  const auto& system = computer.setup().system;
  if (error.code == "PERM_DENIED" && text::to_lower(error.message).find("screen") == std::string::npos && system &&
      system->accessibility_trusted()) {
    return "The computer helper was refused Accessibility although Pellakin's own check says it is allowed: macOS "
           "keeps an old entry for Pellakin. In System Settings > Privacy & Security > Accessibility remove Pellakin "
           "with the minus button, add it again, then restart Pellakin";
  }
  return helper_error_text(error);
}

std::string helper_error_text(const HelperError& error) {
  const std::string m = clip_one_line(error.message, 200);
  const std::string& code = error.code;
  if (code.empty()) return "the computer helper failed: " + m;
  if (code == "TIMEOUT") return "the computer helper timed out: " + m;
  if (code == "STALE_REF") return "stale ref, snapshot again";
  if (code == "PERM_DENIED") {
    if (text::to_lower(m).find("screen") != std::string::npos) {
      return fmt::format("Screen Recording permission is missing: allow Pellakin in {} > Screen Recording", kSettingsPlace);
    }
    return fmt::format("Accessibility permission is missing: allow Pellakin in {} > Accessibility, then try again",
                       kSettingsPlace);
  }
  if (code == "POLICY_DENIED") return "refused by the computer helper's safety policy: " + m;
  if (code == "APP_NOT_FOUND") return "app not running: " + m;
  if (code == "WINDOW_NOT_FOUND") return "window not found: " + m;
  if (code == "AMBIGUOUS_TARGET") return "ambiguous target, snapshot again and pick one element: " + m;
  if (code == "APP_UNRESPONSIVE") return "the app is not responding";
  if (code == "ELEMENT_NOT_FOUND") return "unknown ref, snapshot again";
  if (code == "SNAPSHOT_NOT_FOUND") return "stale ref, snapshot again";
  if (code == "ACTION_NOT_SUPPORTED") return "this element does not support that action: " + m;
  return clip_one_line(code, 40) + ": " + m;
}

Result<Json> helper_call(RealComputer& computer, std::initializer_list<std::string_view> args) {
  return helper_call_args(computer, std::vector<std::string>(args.begin(), args.end()), std::nullopt);
}

Result<Json> helper_call_args(RealComputer& computer, std::vector<std::string> args, std::optional<std::string> input) {
  auto reply = read_helper_reply(computer, std::move(args), std::move(input), nullptr);
  if (!reply) return fail(helper_failure_text(computer, reply.error()));
  return std::move(*reply);
}

Result<PermissionState> permission_state(RealComputer& computer) {
  PermissionState state;
  if (const auto& system = computer.setup().system) {
    state.accessibility = system->accessibility_trusted();
    state.screen_recording = system->screen_recording_allowed();
  }
  return state;
}

}  // namespace pellakin::computer
