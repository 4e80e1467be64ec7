#include "engine/src/provider_admin/claude_auth_status.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/provider_admin/claude_cli.hpp"
#include "engine/src/provider_admin/claude_sign_in.hpp"

namespace pellakin::provider_admin {
namespace {

constexpr record::Field<ClaudeAuthStatus> claude_auth_status_fields[] = {
    {"installed", &ClaudeAuthStatus::installed}, {"loggedIn", &ClaudeAuthStatus::logged_in},
    {"method", &ClaudeAuthStatus::method},       {"email", &ClaudeAuthStatus::email},
    {"org", &ClaudeAuthStatus::org},             {"flow", &ClaudeAuthStatus::flow},
};

std::optional<std::string> first_text_field(const Json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_string()) {
      if (auto v = clean_text_value(it->get<std::string>())) return v;
    } else if (it->is_object()) {
      for (const char* inner : {"name", "email", "displayName"}) {
        auto in = it->find(inner);
        if (in == it->end() || !in->is_string()) continue;
        if (auto v = clean_text_value(in->get<std::string>())) return v;
      }
    }
  }
  return std::nullopt;
}

ClaudeAuthStatus signed_out() {
  ClaudeAuthStatus s;
  s.installed = true;
  return s;
}

}  // namespace

std::string claude_auth_status_json(const ClaudeAuthStatus& s) {
  return json::write(record::to_json<ClaudeAuthStatus>(s, claude_auth_status_fields));
}

std::optional<std::string> clean_text_value(std::string_view text) {
  std::string kept;
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < 200) {
    char32_t c = text::next_code_point(text, pos);
    if (text::is_control_char(c)) continue;
    text::append_code_point(kept, c);
    ++count;
  }
  return text::nonempty_string(std::string(text::trim(kept)));
}

std::optional<std::string> labelled_value(std::string_view text, std::string_view label) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::ascii_lower(text::trim(line.substr(0, colon))) == text::ascii_lower(label)) {
      return std::string(text::trim(line.substr(colon + 1)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_login_method(std::string_view text) {
  std::string lower = text::to_lower(text);
  std::string compact;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) compact += c;
  }
  auto has = [&](std::string_view s) { return compact.find(s) != std::string::npos; };
  if (has("console")) return "console";
  if (has("apikey")) return "apiKey";
  if (has("token")) return "token";
  if (has("claudeai") || (has("claude") && lower.find("account") != std::string::npos)) return "claudeai";
  return clean_text_value(text);
}

std::optional<ClaudeAuthStatus> claude_status_from_json(std::string_view output) {
  auto open = output.find('{');
  auto close = output.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto parsed = json::parse(output.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& top = *parsed;
  std::optional<bool> in;
  for (const char* key : {"loggedIn", "logged_in", "authenticated", "isLoggedIn"}) {
    auto it = top.find(key);
    if (it != top.end() && it->is_boolean()) {
      in = it->get<bool>();
      break;
    }
  }
  if (!in) return std::nullopt;
  ClaudeAuthStatus s = signed_out();
  if (!*in) return s;
  s.logged_in = true;
  Json account = top.contains("account") ? top["account"] : Json(nullptr);
  s.email = first_text_field(top, {"email", "emailAddress"});
  if (!s.email) s.email = first_text_field(account, {"email", "emailAddress"});
  s.org = first_text_field(top, {"orgName", "organizationName", "organization", "org"});
  if (!s.org) s.org = first_text_field(account, {"orgName", "organizationName", "organization"});
  for (const char* key : {"authMethod", "method", "auth_method", "loginMethod"}) {
    auto it = top.find(key);
    if (it != top.end() && it->is_string()) {
      s.method = normalize_login_method(it->get<std::string>());
      break;
    }
  }
  return s;
}

ClaudeAuthStatus claude_status_from_text(std::string_view output) {
  std::string plain = text::strip_terminal_codes(output);
  std::string lower = text::to_lower(plain);
  auto method_text = labelled_value(plain, "Login method");
  auto email_text = labelled_value(plain, "Email");
  auto email = email_text ? clean_text_value(*email_text) : std::nullopt;
  bool out = (!email && !method_text) || lower.find("not logged in") != std::string::npos ||
             lower.find("not signed in") != std::string::npos;
  ClaudeAuthStatus s = signed_out();
  if (out) return s;
  s.logged_in = true;
  s.email = email;
  if (method_text) s.method = normalize_login_method(*method_text);
  if (auto org = labelled_value(plain, "Organization")) s.org = clean_text_value(*org);
  return s;
}

ClaudeAuthStatus read_claude_auth_status(core::Core& core) {
  std::string flow = claude_sign_in_flow(core);
  auto program = find_claude_to_sign_in(core);
  ClaudeAuthStatus status;
  if (program) {
    const auto limit = core.sign_ins.limits.snapshot().claude_run;
    auto out = run_cli_with_limit(claude_cli_command(core, *program).args({"auth", "status", "--json"}), limit);
    std::optional<ClaudeAuthStatus> read = out ? claude_status_from_json(*out) : std::nullopt;
    if (!read) {
      auto text = run_cli_with_limit(claude_cli_command(core, *program).args({"auth", "status", "--text"}), limit);
      read = text ? claude_status_from_text(*text) : signed_out();
    }
    status = std::move(*read);
  }
  status.flow = std::move(flow);
  return status;
}

Result<ClaudeAuthStatus> claude_auth_logout(core::Core& core) {
  end_claude_sign_in(core);
  auto program = find_claude_to_sign_in(core);
  if (!program) return read_claude_auth_status(core);
  const auto limit = core.sign_ins.limits.snapshot().claude_run;
  auto out = run_cli_with_limit(claude_cli_command(core, *program).args({"auth", "logout"}), limit);
  ClaudeAuthStatus status = read_claude_auth_status(core);
  if (!out && status.logged_in) return fail("Signing out did not finish. Try again.");
  return status;
}

}  // namespace pellakin::provider_admin
