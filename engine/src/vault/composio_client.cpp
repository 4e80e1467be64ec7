#include "engine/src/vault/composio_client.hpp"

#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::vault {
namespace {

constexpr std::string_view composio_builtin_base = "https://backend.composio.dev/api/v3.1";

struct ComposioBaseOverride {
  std::mutex lock;
  std::optional<std::string> base;
};

ComposioBaseOverride& composio_base_override() {
  static auto* o = new ComposioBaseOverride();
  return *o;
}

const rt::CurlMessages composio_curl_messages{
    .not_found = "Composio needs curl, which was not found",
    .start_failed = "Could not start curl: {}",
    .no_pipes = "Could not start curl",
    .too_long = "Composio's reply is too long",
    .no_reply_detail = "Could not reach Composio: {}",
    .no_reply = "Could not reach Composio",
    .deadline = "Composio did not answer in time",
    .unreadable = "Composio sent an unreadable reply",
};

constexpr std::string_view composio_quota_text =
    "Your Composio plan's tool-call allowance is used up (the free Hobby plan stops at 20,000 managed-app calls a "
    "month). Upgrade the plan at https://composio.dev/pricing or wait for next month.";

void record_rate_limit(core::Core& core, std::string_view head) {
  auto limit_text = rt::header_value(head, "x-ratelimit");
  if (!limit_text) limit_text = rt::header_value(head, "x-ratelimit-limit");
  auto remaining_text = rt::header_value(head, "x-ratelimit-remaining");
  auto window_text = rt::header_value(head, "x-ratelimit-window-size");
  auto read = [](const std::optional<std::string>& t) { return t ? parse_rate_value(*t) : std::nullopt; };
  ComposioRateLimit rate{read(limit_text), read(remaining_text), read(window_text), now_unix_ms()};
  if (!rate.limit && !rate.remaining) return;
  with_composio_state(core.data_dir, [&](ComposioState& s) { s.rate_limit = rate; });
}

bool has_quota_word(std::string_view message) {
  std::string lower = text::ascii_lower(message);
  for (std::string_view word : {"plan", "quota", "credit", "monthly", "upgrade", "usage limit"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<uint64_t> whole_seconds(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_rate_value(text);
}

}  // namespace

// test seam
void override_composio_base(std::optional<std::string> base) {
  auto& o = composio_base_override();
  std::lock_guard guard(o.lock);
  o.base = std::move(base);
}

std::string composio_base() {
  auto& o = composio_base_override();
  std::lock_guard guard(o.lock);
  return o.base ? *o.base : std::string(composio_builtin_base);
}

rt::Task<Result<rt::CurlReply>> composio_curl(std::shared_ptr<core::Core> core, std::string key, std::string method,
                                              std::string path, std::optional<Json> body) {
  std::string url = composio_base() + path;
  if (db::has_ascii_control(url) || db::has_ascii_control(key)) co_return fail("Invalid Composio request");
  using process::escape_curl_config_value;
  rt::CurlExchange exchange;
  exchange.input.config = "url = " + escape_curl_config_value(url) + "\n";
  exchange.input.config += "request = " + escape_curl_config_value(method) + "\n";
  exchange.input.config += "header = " + escape_curl_config_value("Accept: application/json") + "\n";
  exchange.input.config += "header = " + escape_curl_config_value("x-api-key: " + key) + "\n";
  if (body) {
    // The body travels on a pipe of its own, byte for byte (curl_input.hpp says why).
    exchange.input.config += "header = " + escape_curl_config_value("Content-Type: application/json") + "\n";
    exchange.input.body = json::write(*body);
  }
  exchange.options = {"-q", "-sS", "-i", "--proto", "=https", "--max-time", "20"};
  exchange.secret = key;
  exchange.reply_cap = 8 * 1024 * 1024;
  exchange.deadline = std::chrono::seconds(25);
  exchange.messages = &composio_curl_messages;
  exchange.search_path = core->child_path.snapshot();
  auto reply_task = rt::run_curl_exchange(std::move(exchange));
  auto reply = co_await std::move(reply_task);
  if (reply) record_rate_limit(*core, reply->head);
  co_return reply;
}

rt::Task<Result<Json>> composio_request(std::shared_ptr<core::Core> core, std::string key, std::string method,
                                        std::string path, std::optional<Json> body) {
  auto reply_task = composio_curl(core, key, std::move(method), std::move(path), std::move(body));
  auto reply = co_await std::move(reply_task);
  Result<Json> result = !reply                                     ? Result<Json>(std::unexpected(reply.error()))
                        : reply->status >= 200 && reply->status <= 299 ? Result<Json>(parse_json_or_null(reply->body))
                                                                   : fail(composio_error_text(*reply, key));
  std::optional<std::string> error = result ? std::nullopt : std::optional<std::string>(result.error());
  with_composio_state(core->data_dir, [&](ComposioState& s) { s.last_error = error; });
  co_return result;
}

std::string composio_error_text(const rt::CurlReply& reply, std::string_view key) {
  Json body = parse_json_or_null(reply.body);
  std::string message;
  for (std::string_view pointer : {"/error/message", "/message", "/error"}) {
    if (auto found = json_pointer_text(body, pointer)) {
      message = *found;
      break;
    }
  }
  bool quota = has_quota_word(message);
  std::string text;
  switch (reply.status) {
    case 401: text = "Composio rejected the API key"; break;
    case 402: text = composio_quota_text; break;
    case 403: text = quota ? std::string(composio_quota_text) : "Composio refused this request for this API key"; break;
    case 429: {
      if (quota) {
        text = composio_quota_text;
        break;
      }
      auto retry = rt::header_value(reply.head, "retry-after");
      auto seconds = retry ? whole_seconds(*retry) : std::nullopt;
      text = "Composio's rate limit for this project was reached.";
      if (seconds) text += fmt::format(" Try again in {} s.", *seconds);
      break;
    }
    default:
      text = message.empty() ? fmt::format("Composio answered HTTP {}", reply.status)
                             : fmt::format("Composio answered HTTP {}: {}", reply.status, rt::truncate_text(message, 300));
  }
  return rt::redact_with_key(text, key);
}

rt::Task<Result<std::string>> composio_key(std::shared_ptr<core::Core> core) {
  if (!composio_enabled(*core)) {
    if (composio_key_present(*core)) co_return fail("Composio is off. Turn it on in Settings > Integrations > Composio.");
    co_return fail("Save a Composio API key first");
  }
  if (auto cached = composio_cached_key(core->data_dir)) co_return *cached;
  auto store = vault_store(*core);
  if (!store) co_return fail("no secret store is configured");
  auto read = [store]() { return store->get(std::string(kComposioKeyName)); };
  auto got = co_await rt::run_blocking(std::move(read));
  if (!got) co_return std::unexpected(got.error());
  if (!*got) co_return fail(fmt::format("Vault entry is missing from the keychain: {}", kComposioKeyName));
  remember_composio_key(core->data_dir, **got);
  co_return **got;
}

bool composio_enabled(core::Core& core) {
  return read_setting_locked(core, kComposioEnabledKey) == "1" && composio_key_present(core);
}

bool composio_key_present(core::Core& core) {
  return core.with_db([](sqlite::Database& db) {
    auto found = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM vault_entries WHERE name = ?1)",
                                         std::string(kComposioKeyName));
    return found && *found && **found == 1;
  });
}

bool valid_composio_user_id(std::string_view id) {
  return id.size() == 19 && id.starts_with("pk_") &&
         id.substr(3).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::string> composio_user_id(core::Core& core) {
  auto stored = read_setting_locked(core, kComposioUserIdKey);
  if (stored && valid_composio_user_id(*stored)) return *stored;
  std::string id = "pk_" + uuid_v4_simple().substr(0, 16);
  if (auto put = put_setting_locked(core, kComposioUserIdKey, id); !put) return std::unexpected(put.error());
  return id;
}

std::optional<uint64_t> parse_rate_value(std::string_view text) {
  std::size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    uint64_t d = static_cast<uint64_t>(text[digits] - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string unit = text::ascii_lower(text::trim(text.substr(digits)));
  uint64_t factor = unit.starts_with('h') ? 3600 : unit.starts_with('m') && !unit.starts_with("ms") ? 60 : 1;
  // Saturates rather than wrapping round to a small number.
  return value > UINT64_MAX / factor ? UINT64_MAX : value * factor;
}

Json parse_json_or_null(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::optional<std::string> json_pointer_text(const Json& value, std::string_view pointer) {
  try {
    Json::json_pointer at{std::string(pointer)};
    if (!value.contains(at)) return std::nullopt;
    const Json& found = value.at(at);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> https_url_or_none(const std::optional<std::string>& url) {
  if (!url || url->size() < 8 || !url->starts_with("https://") || db::has_ascii_control(*url)) return std::nullopt;
  return url;
}

std::optional<std::string> read_setting_locked(core::Core& core, std::string_view key) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto value = db::read_setting(db, key);
    return value ? *value : std::nullopt;
  });
}

Status put_setting_locked(core::Core& core, std::string_view key, std::string_view value) {
  return core.with_db([&](sqlite::Database& db) { return db::write_setting(db, key, value); });
}

}  // namespace pellakin::vault
