#include "engine/src/automation/automation_token.hpp"

#include "base/crypto/compare.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::automation {
namespace {

sqlite::Result<std::optional<std::string>> read_token_setting(core::Core& core, std::string_view key) {
  return core.with_db([&](sqlite::Database& db) { return db::read_setting(db, key); });
}

}  // namespace

std::string_view presented_bearer_token(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "authorization");
  if (!value || value->find(' ') != 6 || text::ascii_lower(value->substr(0, 6)) != "bearer") return {};
  return text::trim(std::string_view(*value).substr(7));
}

std::variant<TokenPassed, AutomationReply> check_automation_token(core::Core& core, const AutomationRoute& route,
                                                                  const AutomationRequest& request) {
  if (const auto* feed = std::get_if<route::Feed>(&route)) {
    auto stored = read_token_setting(core, "automationFeedToken");
    if (!stored) return reply_json_error(500, db::sql_error_text(stored.error()));
    if (!*stored || (*stored)->empty() || !crypto::constant_time_eq(**stored, feed->token)) {
      return reply_json_error(404, "Not found");
    }
    return TokenPassed{};
  }
  if (const auto* hook = std::get_if<route::Hook>(&route)) {
    auto found = core.with_db([&](sqlite::Database& db) { return find_webhook_by_route_token(db, hook->token); });
    if (!found) return reply_json_error(500, db::sql_error_text(found.error()));
    if (!*found) return reply_json_error(404, "Not found");
    return TokenPassed{std::move(*found)};
  }
  auto stored = read_token_setting(core, "automationToken");
  if (!stored) return reply_json_error(500, db::sql_error_text(stored.error()));
  std::string_view expected = stored->has_value() ? std::string_view(**stored) : std::string_view();
  if (expected.empty() || !crypto::constant_time_eq(presented_bearer_token(request.headers), expected)) {
    return reply_json_error(401, "Missing or invalid token");
  }
  return TokenPassed{};
}

}  // namespace pellakin::automation
