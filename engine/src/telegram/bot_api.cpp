#include "engine/src/telegram/bot_api.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/url.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/helper_runner.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/connector/service_url.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::telegram {
namespace {

constexpr std::string_view unreachable_text = "Could not reach Telegram";

std::string method_url(const std::string& token, std::string_view method) {
  return fmt::format("{}/bot{}/{}", telegram_api_base(), token, method);
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The body as compact JSON, keys in byte order, with DEL written as an escape: curl drops that
// byte from a quoted configuration value, and outside strings JSON never holds it.
std::string body_text(const Json& body) { return replace_all(json::write_sorted(body), "\x7f", "\\u007f"); }

void keep_secrets_from_curl(process::Command& command) {
  rt::strip_service_env(command);
  command.env_remove("SSLKEYLOGFILE");
}

}  // namespace

std::string telegram_api_base() {
  const char* raw = std::getenv("PELLAKIN_TELEGRAM_API_BASE");
  if (raw && *raw) {
    std::string base(raw);
    while (base.ends_with('/')) base.pop_back();
    auto url = http::parse_http_url(base);
    if (url && (url->secure || connector::is_loopback_host(url->host))) return base;
  }
  return "https://api.telegram.org";
}

Result<Json> telegram_api_call(const std::string& child_path, const std::string& token, const std::string& config,
                               int max_time, const core::StopFlag& stop) {
  auto curl = core::find_user_program("curl", child_path);
  if (!curl) return fail("curl was not found");
  process::ChildRun run;
  run.input = config;
  run.program = *curl;
  run.args = {"-q", "-s", "--max-time", std::to_string(max_time), "--config", "-"};
  run.path = child_path;
  run.stop = stop;
  run.limit = std::chrono::seconds(max_time + 5);
  run.prepare = keep_secrets_from_curl;
  auto output = process::run_child_with_input(run);
  if (!output || !output->success) return fail(std::string(unreachable_text));
  auto answer = json::parse(text::lossy_utf8(output->out));
  if (!answer) return fail(std::string(unreachable_text));
  if (answer->is_object()) {
    auto ok = answer->find("ok");
    if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = answer->find("result");
      return result == answer->end() ? Json(nullptr) : *result;
    }
    auto code = answer->find("error_code");
    if (code != answer->end() && json::as_int64(*code) == 401) return fail("Invalid bot token");
  }
  std::string description = "Telegram refused the request";
  if (answer->is_object()) {
    auto d = answer->find("description");
    if (d != answer->end() && d->is_string()) description = d->get<std::string>();
  }
  description = replace_all(std::move(description), token, "[REDACTED]");
  return fail(text::copy_n_chars(description, 200));
}

Result<Json> telegram_call(const std::string& child_path, const std::string& token, std::string_view method,
                           const Json& body, int max_time, const core::StopFlag& stop) {
  using process::escape_curl_config_value;
  std::string config = "url = " + escape_curl_config_value(method_url(token, method)) + "\n";
  config += "header = \"Content-Type: application/json\"\n";
  config += "data-raw = " + escape_curl_config_value(body_text(body)) + "\n";
  return telegram_api_call(child_path, token, config, max_time, stop);
}

Result<Json> telegram_send(const std::string& child_path, const std::string& token, int64_t chat_id,
                           const std::string& file_path, const core::StopFlag& stop) {
  using process::escape_curl_config_value;
  std::string quoted_path = replace_all(replace_all(text::lossy_utf8(file_path), "\\", "\\\\"), "\"", "\\\"");
  std::string config = "url = " + escape_curl_config_value(method_url(token, "sendDocument")) + "\n";
  config += "form-string = " + escape_curl_config_value(fmt::format("chat_id={}", chat_id)) + "\n";
  config += "form = " + escape_curl_config_value("document=@\"" + quoted_path + "\"") + "\n";
  return telegram_api_call(child_path, token, config, 120, stop);
}

std::vector<std::string> split_telegram_text(std::string_view text) {
  // Byte offsets of every character, and the end.
  std::vector<std::size_t> at;
  for (std::size_t pos = 0; pos < text.size();) {
    at.push_back(pos);
    (void)text::next_code_point(text, pos);
  }
  const std::size_t n = at.size();
  at.push_back(text.size());
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = std::min(start + 4096, n);
    if (n - start > 4096) {
      for (std::size_t p = start + 4095; p >= start + 3072; --p) {
        if (text[at[p]] == '\n') {
          end = p + 1;
          break;
        }
      }
    }
    std::string_view piece = text.substr(at[start], at[end] - at[start]);
    if (!text::trim(piece).empty()) pieces.emplace_back(piece);
    start = end;
  }
  return pieces;
}

Status telegram_send_text(const std::string& child_path, const std::string& token, int64_t chat_id,
                          std::string_view text, const core::StopFlag& stop) {
  for (const auto& piece : split_telegram_text(text)) {
    Json body = Json::object();
    body["chat_id"] = chat_id;
    body["text"] = piece;
    if (auto sent = telegram_call(child_path, token, "sendMessage", body, 15, stop); !sent) {
      return std::unexpected(sent.error());
    }
  }
  return {};
}

core::StopFlag telegram_stop_flag(core::Core& core) {
  auto flag = core.telegram.bot_slot.snapshot();
  return flag ? flag : std::make_shared<std::atomic<bool>>(false);
}

std::shared_ptr<const std::string> shared_child_path(core::Core& core) {
  return std::make_shared<const std::string>(core.child_path.snapshot());
}

}  // namespace pellakin::telegram
