#include "engine/src/provider_admin/device_sign_in.hpp"

#include <thread>

#include "base/process/lookup.hpp"
#include "base/process/pty.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/core/user_programs.hpp"
#include "engine/src/provider_admin/claude_cli.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::provider_admin {
namespace {

using namespace std::chrono_literals;
using Clock = SignInProcess::Clock;
using State = SignInOutcome::State;

using coding_git::github_host;
constexpr std::string_view github_device_page = "https://github.com/login/device";
constexpr std::string_view codex_device_page = "https://auth.openai.com/codex/device";

struct KindTexts {
  std::string_view could_not_start, did_not_finish, too_late;
};

KindTexts texts(DeviceKind kind) {
  if (kind == DeviceKind::github) {
    return {"The GitHub sign-in could not start. Try again.", "The GitHub sign-in did not finish. Start it again.",
            "The GitHub sign-in did not finish in time. Start it again."};
  }
  return {"The Codex sign-in could not start. Try again.", "The Codex sign-in did not finish. Start it again.",
          "The Codex sign-in did not finish in time. Start it again."};
}

core::Locked<std::shared_ptr<DeviceSignIn>>& slot_of(core::Core& core, DeviceKind kind) {
  return kind == DeviceKind::github ? core.sign_ins.github : core.sign_ins.codex;
}

SignInOutcome failed(std::string_view message) { return {State::failed, std::string(message)}; }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The white-space separated tokens of `text` from byte `from` on.
std::vector<std::string_view> tokens_after(std::string_view text, std::size_t from) {
  std::vector<std::string_view> out;
  std::size_t pos = from, start = from;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (text::is_unicode_space(text::next_code_point(text, pos))) {
      if (at > start) out.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

bool codex_group(std::string_view part) {
  return part.size() >= 4 && part.size() <= 8 && std::ranges::all_of(part, is_ascii_alnum);
}

// One thread per sign-in, until it is stopped: expiry, the program's end (for GitHub then the
// setup helper's), and what it prints. GitHub's program waits at a prompt for return after
// printing its code: one carriage return answers it.
void device_sign_in_thread(std::shared_ptr<DeviceSignIn> s, std::weak_ptr<core::Core> owner,
                           core::SignInLimits limits) {
  const KindTexts words = texts(s->kind);
  bool reading = true, code_seen = s->kind != DeviceKind::github, setup_started = false;
  Clock::time_point setup_deadline{};
  while (!s->stopped()) {
    if (owner.expired()) {
      s->stop();
      break;
    }
    if (s->expired()) {
      s->finish(failed(words.too_late));
      break;
    }
    if (setup_started) {
      if (auto exit = s->helper_exit()) {
        s->finish(exit->success() ? SignInOutcome{State::done, {}} : failed(words.did_not_finish));
        break;
      }
      if (Clock::now() >= setup_deadline) {
        s->finish(failed(words.did_not_finish));
        break;
      }
    } else if (auto exit = s->login_exit()) {
      if (!exit->success()) {
        s->finish(failed(words.did_not_finish));
        break;
      }
      auto setup = s->take_setup();
      if (!setup) {
        s->finish(s->kind == DeviceKind::codex ? SignInOutcome{State::done, {}} : failed(words.did_not_finish));
        break;
      }
      auto helper = setup->spawn();
      if (!helper) {
        s->finish(failed(words.did_not_finish));
        break;
      }
      s->adopt_helper(std::move(*helper));
      setup_started = true;
      setup_deadline = Clock::now() + limits.setup_git;
    }
    bool fresh = false;
    reading = s->pump(reading, 100ms, 50ms, &fresh);
    if (!code_seen && fresh && find_github_user_code(s->output_text())) {
      code_seen = true;
      (void)s->write_until("\r", Clock::now() + 5s);
    }
  }
}

// Registered with its expiry, its thread started.
std::shared_ptr<DeviceSignIn> install(core::Core& core, DeviceKind kind, std::shared_ptr<DeviceSignIn> s,
                                      std::chrono::milliseconds expiry) {
  s->set_expiry(Clock::now() + expiry);
  auto replaced = slot_of(core, kind).with([&](std::shared_ptr<DeviceSignIn>& slot) { return std::exchange(slot, s); });
  if (replaced) replaced->stop();
  std::thread(device_sign_in_thread, s, core.weak_from_this(), core.sign_ins.limits.snapshot()).detach();
  return s;
}

// Waits for the code; on none the sign-in is stopped and removed.
Result<DeviceCodePrompt> await_code(core::Core& core, const std::shared_ptr<DeviceSignIn>& s) {
  const bool github = s->kind == DeviceKind::github;
  const auto deadline = Clock::now() + core.sign_ins.limits.snapshot().start_wait;
  while (!s->stopped() && Clock::now() < deadline) {
    std::string out = s->output_text();
    auto code = github ? find_github_user_code(out) : find_codex_user_code(text::strip_terminal_codes(out));
    if (code) {
      // Shown once to the user through the prompt; nothing logged or stored carries it.
      rt::register_secrets(*code);
      return DeviceCodePrompt{std::string(github ? github_device_page : codex_device_page), *code};
    }
    std::this_thread::sleep_for(20ms);
  }
  slot_of(core, s->kind).with([&](std::shared_ptr<DeviceSignIn>& slot) {
    if (slot == s) slot.reset();
  });
  s->stop();
  return fail(std::string(texts(s->kind).could_not_start));
}

}  // namespace

DeviceSignIn::DeviceSignIn(DeviceKind kind, process::Child child, UniqueFd output,
                           std::optional<process::Command> setup)
    : SignInProcess(std::move(child), std::move(output)), kind(kind), setup_(std::move(setup)) {}

void DeviceSignIn::finish(SignInOutcome outcome) {
  {
    std::lock_guard lock(lock_);
    if (!outcome_) outcome_ = std::move(outcome);
  }
  stop();
}

std::optional<SignInOutcome> DeviceSignIn::outcome() const {
  std::lock_guard lock(lock_);
  return outcome_;
}

std::optional<process::Command> DeviceSignIn::take_setup() {
  std::lock_guard lock(lock_);
  return std::exchange(setup_, std::nullopt);
}

void end_device_sign_in(core::Core& core, DeviceKind kind) {
  std::shared_ptr<DeviceSignIn> removed;
  slot_of(core, kind).with([&](std::shared_ptr<DeviceSignIn>& slot) { removed.swap(slot); });
  if (removed) removed->stop();
}

SignInOutcome device_login_outcome(core::Core& core, DeviceKind kind) {
  auto s = slot_of(core, kind).snapshot();
  if (!s) return {};
  if (auto o = s->outcome()) return *o;
  if (s->stopped()) return failed(texts(kind).did_not_finish);
  return {};
}

std::optional<std::string> find_github_user_code(std::string_view raw) {
  std::string text = text::strip_terminal_codes(raw);
  auto at = text::ascii_lower(text).find("one-time code:");
  if (at == std::string::npos) return std::nullopt;
  auto tokens = tokens_after(text, at + std::string_view("one-time code:").size());
  if (tokens.empty()) return std::nullopt;
  std::string_view t = tokens.front();
  bool shaped = t.size() == 9 && t[4] == '-' && std::ranges::all_of(t, [](char c) { return c == '-' || is_ascii_alnum(c); });
  return shaped ? std::optional<std::string>(t) : std::nullopt;
}

std::optional<std::string> find_codex_user_code(std::string_view text) {
  auto at = text::ascii_lower(text).find("one-time code");
  if (at == std::string::npos) return std::nullopt;
  for (std::string_view t : tokens_after(text, at + std::string_view("one-time code").size())) {
    auto dash = t.find('-');
    if (dash == std::string_view::npos || !codex_group(t.substr(0, dash)) || !codex_group(t.substr(dash + 1))) continue;
    if (std::ranges::any_of(t, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); })) {
      return std::string(t);
    }
  }
  return std::nullopt;
}

namespace {

// The sign-in programs' environment, without colours.
process::Command device_command(core::Core& core, const std::string& program) {
  process::Command cmd = sign_in_cli_command(core, program);
  cmd.env("NO_COLOR", "1");
  return cmd;
}

}  // namespace

Result<DeviceCodePrompt> start_github_login(core::Core& core) {
  end_device_sign_in(core, DeviceKind::github);
  // gh and what it starts, from where no run can place a program.
  const std::string lookup = core::user_program_path(core), programs = rt::without_shim_folders(lookup);
  auto gh = rt::find_program_outside_runs("gh", lookup);
  if (!gh) return fail("The GitHub CLI (gh) is not installed here.");
  process::Command login = device_command(core, *gh);
  login.args({"auth", "login", "--hostname", std::string(github_host), "--web", "--git-protocol", "https",
              "--skip-ssh-key"});
  login.env("GH_NO_UPDATE_NOTIFIER", "1").env("GH_PROMPT_DISABLED", "1").env("PATH", programs);
  process::Command setup = device_command(core, *gh);
  setup.env_remove("BROWSER").env("GH_NO_UPDATE_NOTIFIER", "1").env("GH_PROMPT_DISABLED", "1");
  setup.env("PATH", programs);
  setup.args({"auth", "setup-git", "--hostname", std::string(github_host)});
  setup.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);

  const std::string could_not_start(texts(DeviceKind::github).could_not_start);
  auto pty = process::open_pty(1000, 50);
  if (!pty) return fail(could_not_start);
  login.on_terminal(pty->terminal_path);
  auto child = login.spawn();
  pty->terminal.reset();
  if (!child) return fail(could_not_start);
  auto s = install(core, DeviceKind::github,
                   std::make_shared<DeviceSignIn>(DeviceKind::github, std::move(*child), std::move(pty->controller),
                                                  std::move(setup)),
                   core.sign_ins.limits.snapshot().github_expiry);
  return await_code(core, s);
}

Result<DeviceCodePrompt> start_codex_login(core::Core& core) {
  end_device_sign_in(core, DeviceKind::codex);
  auto codex = core::find_user_program(core.codex_program, core.child_path.snapshot());
  if (!codex) return fail("The Codex CLI is not installed here.");
  process::Command login = device_command(core, *codex);
  login.args({"login", "--device-auth"});
  login.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  const std::string could_not_start(texts(DeviceKind::codex).could_not_start);
  auto child = login.spawn();
  if (!child || !child->stdout_pipe()) return fail(could_not_start);
  UniqueFd out = std::move(child->stdout_pipe());
  auto s = install(core, DeviceKind::codex,
                   std::make_shared<DeviceSignIn>(DeviceKind::codex, std::move(*child), std::move(out), std::nullopt),
                   core.sign_ins.limits.snapshot().codex_expiry);
  return await_code(core, s);
}

CodexLoginStatus codex_login_status(core::Core& core) {
  CodexLoginStatus status;
  auto codex = core::find_user_program(core.codex_program, core.child_path.snapshot());
  if (!codex) return status;
  status.installed = true;
  process::Command cmd = device_command(core, *codex);
  // Asked for while the engine stops, it must not run on without it.
  cmd.args({"login", "status"}).die_with_parent();
  process::RunOptions options;
  options.timeout = core.sign_ins.limits.snapshot().codex_status;
  options.max_output = sign_in_output_cap;
  auto out = process::run(std::move(cmd), options);
  if (!out || out->timed_out || !out->status.success()) return status;
  status.signed_in = true;
  std::string said = text::ascii_lower(out->out + out->err);
  if (said.find("chatgpt") != std::string::npos) {
    status.method = "chatgpt";
  } else if (said.find("api key") != std::string::npos) {
    status.method = "api_key";
  }
  return status;
}

}  // namespace pellakin::provider_admin
