#include "engine/src/provider_admin/claude_sign_in.hpp"

#include <thread>

#include "base/process/pty.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/provider_admin/claude_cli.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::provider_admin {
namespace {

using namespace std::chrono_literals;
using Clock = SignInProcess::Clock;

constexpr std::string_view not_accepted = "That code was not accepted. Start the sign-in again.";
constexpr std::string_view could_not_start = "The sign-in could not start. Try again.";

std::shared_ptr<ClaudeSignIn> current_claude(core::Core& core) { return core.sign_ins.claude.snapshot(); }

// Removes the entry only while it is this sign-in (a newer one stays), then stops this one.
void end_claude_if_current(core::Core& core, const std::shared_ptr<ClaudeSignIn>& s) {
  core.sign_ins.claude.with([&](std::shared_ptr<ClaudeSignIn>& slot) {
    if (slot == s) slot.reset();
  });
  s->stop();
}

void claude_sign_in_reader(std::shared_ptr<ClaudeSignIn> s, std::weak_ptr<core::Core> owner) {
  bool reading = true;
  while (!s->stopped()) {
    auto core = owner.lock();
    if (!core) {
      s->stop();
      break;
    }
    if (s->expired()) {
      end_claude_if_current(*core, s);
      break;
    }
    core.reset();
    reading = s->pump(reading, 100ms, 50ms);
  }
}

bool ends_candidate(char32_t c) { return text::is_unicode_space(c) || c == '"' || c == '\'' || c == '<' || c == '>'; }

}  // namespace

std::optional<std::string> find_sign_in_address(std::string_view text) {
  std::size_t from = 0;
  while ((from = text.find("https://", from)) != std::string_view::npos) {
    std::size_t pos = from, end = from;
    while (pos < text.size() && !ends_candidate(text::next_code_point(text, pos))) end = pos;
    std::string_view candidate = text.substr(from, end - from);
    if (candidate.find("oauth/authorize") != std::string_view::npos) return std::string(candidate);
    from = end > from ? end : from + 1;
  }
  return std::nullopt;
}

std::string claude_sign_in_flow(core::Core& core) {
  return core.sign_ins.claude.with([](const std::shared_ptr<ClaudeSignIn>& s) -> std::string {
    if (!s || s->stopped()) return "idle";
    return s->checking.load() ? "checking" : "waitingForCode";
  });
}

void end_claude_sign_in(core::Core& core) {
  std::shared_ptr<ClaudeSignIn> removed;
  core.sign_ins.claude.with([&](std::shared_ptr<ClaudeSignIn>& slot) { removed.swap(slot); });
  if (removed) removed->stop();
}

Result<std::string> claude_sign_in_start(core::Core& core, std::string_view account) {
  const char* option = account == "console" ? "--console" : account == "claudeai" ? "--claudeai" : nullptr;
  if (!option) return fail("Choose a Claude subscription or an Anthropic Console account.");
  auto program = find_claude_to_sign_in(core);
  if (!program) return fail("Claude Code (the claude command) is not installed here.");
  process::Command cmd = claude_cli_command(core, *program);
  cmd.args({"auth", "login", option});
  // The earlier sign-in goes before a new terminal is opened.
  end_claude_sign_in(core);

  auto pty = process::open_pty(1000, 50);
  if (!pty) return fail(std::string(could_not_start));
  cmd.on_terminal(pty->terminal_path);
  auto child = cmd.spawn();
  pty->terminal.reset();
  if (!child) return fail(std::string(could_not_start));
  auto s = std::make_shared<ClaudeSignIn>(std::move(*child), std::move(pty->controller));

  std::shared_ptr<ClaudeSignIn> replaced;
  core.sign_ins.claude.with([&](std::shared_ptr<ClaudeSignIn>& slot) {
    replaced = std::exchange(slot, s);
  });
  if (replaced) replaced->stop();
  std::thread(claude_sign_in_reader, s, core.weak_from_this()).detach();

  const auto limits = core.sign_ins.limits.snapshot();
  const auto deadline = Clock::now() + limits.start_wait;
  for (;;) {
    if (auto address = find_sign_in_address(text::strip_terminal_codes(s->output_text()))) {
      s->set_expiry(Clock::now() + limits.claude_expiry);
      return *address;
    }
    if (s->stopped() || s->login_exit() || Clock::now() >= deadline) {
      end_claude_if_current(core, s);
      return fail(std::string(could_not_start));
    }
    std::this_thread::sleep_for(20ms);
  }
}

Result<ClaudeAuthStatus> claude_sign_in_submit(core::Core& core, std::string_view pasted) {
  std::string_view code = text::trim(pasted);
  if (code.empty()) return fail("Paste the code shown on the sign-in page.");
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < code.size();) {
    if (text::is_control_char(text::next_code_point(code, pos)) || ++count > 512) {
      return fail("That code is not valid. Copy it again from the sign-in page.");
    }
  }
  // From here on nothing shown or logged carries it.
  rt::register_secrets(std::string(code));
  auto s = current_claude(core);
  if (!s || s->stopped()) return fail("No sign-in is in progress. Start the sign-in again.");
  if (s->checking.exchange(true)) return fail("The code is already being checked.");

  const auto limits = core.sign_ins.limits.snapshot();
  const std::size_t mark = s->output_size();
  const auto deadline = Clock::now() + limits.code_outcome;
  auto refused = [&]() -> Result<ClaudeAuthStatus> {
    end_claude_if_current(core, s);
    return fail(std::string(not_accepted));
  };
  if (!s->write_until(code, deadline)) return refused();
  // The program takes the code before return is pressed once it has echoed it.
  for (auto echo_end = Clock::now() + limits.code_echo; Clock::now() < echo_end;) {
    if (s->output_text(mark).find(code) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!s->write_until("\r", deadline)) return refused();

  for (;;) {
    if (auto exit = s->login_exit()) {
      // A stop marks the sign-in before it kills the login: that exit is not the program's verdict.
      if (s->stopped()) return fail("The sign-in was stopped. Start the sign-in again.");
      end_claude_if_current(core, s);
      if (!exit->success()) return fail(std::string(not_accepted));
      return read_claude_auth_status(core);
    }
    if (s->stopped()) return fail("The sign-in was stopped. Start the sign-in again.");
    std::string said = text::strip_terminal_codes(s->output_text(mark));
    for (std::size_t at = 0; (at = said.find(code, at)) != std::string::npos; ++at) said.replace(at, code.size(), " ");
    said = text::to_lower(said);
    for (std::string_view phrase : {"invalid", "error", "failed", "not accepted", "wasn't accepted", "expired"}) {
      if (said.find(phrase) != std::string::npos) return refused();
    }
    if (Clock::now() >= deadline) {
      end_claude_if_current(core, s);
      return fail("The sign-in did not finish in time. Start the sign-in again.");
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace pellakin::provider_admin
