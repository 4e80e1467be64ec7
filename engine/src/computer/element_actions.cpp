#include "engine/src/computer/element_actions.hpp"

#include <algorithm>
#include <thread>

#include "base/text/utf8.hpp"
#include "engine/src/computer/accessibility_snapshot.hpp"
#include "engine/src/computer/child_runner.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/desktop_readers.hpp"
#include "engine/src/computer/real_computer.hpp"
#include "engine/src/computer/run_tool.hpp"
#include "engine/src/computer/step_timings.hpp"

namespace pellakin::computer {
namespace {

enum class FrontWait { matched, not_matched, stopped };

bool front_matches(const platform::FrontApp& app, const std::string& target) {
  const std::string name = text::to_lower(app.name);
  const std::string bundle = app.bundle_id ? text::to_lower(*app.bundle_id) : std::string();
  return name == target || (!bundle.empty() && bundle == target) ||
         (text::char_count(target) > 2 && name.find(target) != std::string::npos) ||
         (text::char_count(name) > 2 && target.find(name) != std::string::npos);
}

// Polls the front app for 1.5 s until the opened app is in front with a window of its own.
FrontWait wait_for_front_app(RealComputer& computer, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t generation = computer.stop_generation().load();
  std::string target(text::trim(name));
  while (target.ends_with(".app")) target.resize(target.size() - 4);
  target = text::to_lower(target);
  const auto& system = computer.setup().system;
  FrontWait result = FrontWait::not_matched;
  for (;;) {
    auto front = read_front_app(computer);
    if (!front) {
      result = FrontWait::matched;
      break;
    }
    if (front_matches(*front, target)) {
      result = FrontWait::matched;
      auto windows = system->system_window_list();
      if (windows && std::any_of(windows->begin(), windows->end(), [&](const platform::SystemWindow& w) {
            return w.owner_pid == front->pid && w.layer == 0 && w.alpha > 0 && w.width > 2;
          })) {
        break;
      }
    } else {
      result = FrontWait::not_matched;
    }
    // A stop ends the wait as a stop, not as a success.
    if (computer.stop_generation().load() != generation) {
      result = FrontWait::stopped;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1500)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  record_step_timing("open_wait", start);
  return result;
}

Status run_opener(RealComputer& computer, std::vector<std::string> args) {
  auto out = run_tool(computer, "open", computer.setup().tools.open, std::move(args), computer.setup().helper_timeout);
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace

bool is_undelivered_refusal(const HelperError& error) {
  return (error.code == "ACTION_NOT_SUPPORTED" || error.code == "POLICY_DENIED") && error.delivery == "not_delivered";
}

Status helper_click(RealComputer& computer, const std::string& ref) {
  if (auto ok = check_ref(ref); !ok) return ok;
  auto reply = read_helper_reply(computer, {"click", ref}, std::nullopt, nullptr);
  if (reply) return {};
  if (const auto* error = std::get_if<HelperError>(&reply.error()); error && is_undelivered_refusal(*error)) {
    return failf("this element has no click action: {}", clip_one_line(error->message, 160));
  }
  return fail(helper_failure_text(computer, reply.error()));
}

Status helper_set_value(RealComputer& computer, const std::string& ref, const std::string& value) {
  if (auto ok = check_ref(ref); !ok) return ok;
  auto data = helper_call_args(computer, {"set-value", ref, "--stdin"}, value);
  if (!data) return std::unexpected(data.error());
  return {};
}

Status helper_scroll(RealComputer& computer, const std::string& ref, const std::string& direction, uint32_t amount) {
  if (auto ok = check_ref(ref); !ok) return ok;
  if (direction != "up" && direction != "down" && direction != "left" && direction != "right") {
    return fail("direction must be up, down, left or right");
  }
  amount = std::clamp<uint32_t>(amount, 1, 100);
  auto data = helper_call_args(
      computer, {"scroll", ref, "--direction=" + direction, "--amount=" + std::to_string(amount)}, std::nullopt);
  if (!data) return std::unexpected(data.error());
  return {};
}

Status open_app(RealComputer& computer, const std::string& name_in) {
  const std::string name(text::trim(name_in));
  if (name.empty() || name.starts_with("-") || name.find('/') != std::string::npos) {
    return fail("give the name of an installed app, not a path");
  }
  auto checked = check_name(name, 100);
  if (!checked) return std::unexpected(checked.error());
  auto before = read_front_app(computer);
  if (!run_opener(computer, {"-a", *checked})) return failf("could not open the app {}", clip_one_line(*checked, 60));
  auto waited = wait_for_front_app(computer, *checked);
  if (waited == FrontWait::stopped) return fail(std::string(kStoppedAction));
  if (waited == FrontWait::matched) return {};
  (void)run_opener(computer, {"-a", *checked});
  waited = wait_for_front_app(computer, *checked);
  if (waited == FrontWait::stopped) return fail(std::string(kStoppedAction));
  if (waited == FrontWait::matched) return {};
  auto after = read_front_app(computer);
  if (!after) return {};
  if (before && after->pid == before->pid) {
    return failf("{} was opened but did not come to the front: {} is still in front", clip_one_line(*checked, 60),
                 clip_one_line(after->name, 60));
  }
  return {};
}

Status open_url(RealComputer& computer, const std::string& url_in) {
  const std::string url(text::trim(url_in));
  const std::string lower = text::ascii_lower(url);
  bool clean = text::is_valid_utf8(url);
  for (std::size_t pos = 0; clean && pos < url.size();) {
    char32_t c = text::next_code_point(url, pos);
    clean = !(c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_unicode_space(c));
  }
  if (!(lower.starts_with("http://") || lower.starts_with("https://")) || url.size() > 2048 || !clean) {
    return fail("only http and https URLs can be opened");
  }
  if (!run_opener(computer, {url})) return fail("could not open the URL");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  return {};
}

Result<bool> helper_wait(RealComputer& computer, const HelperWaitRequest& request, const StopFlag& stop) {
  auto target = check_name(request.target, 200);
  if (!target) return std::unexpected(target.error());
  std::vector<std::string> args{"wait", (request.window ? "--window=" : "--text=") + *target};
  if (request.app) {
    auto app = check_name(*request.app, 200);
    if (!app) return std::unexpected(app.error());
    args.push_back("--app=" + *app);
  }
  args.push_back("--timeout=" + std::to_string(std::clamp<uint64_t>(request.timeout_ms, 1, 10'000)));
  auto reply = read_helper_reply(computer, std::move(args), std::nullopt, stop);
  if (reply) return true;
  if (const auto* error = std::get_if<HelperError>(&reply.error()); error && error->code == "TIMEOUT") return false;
  return fail(helper_failure_text(computer, reply.error()));
}

}  // namespace pellakin::computer
