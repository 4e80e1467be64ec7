#include "engine/src/vault/composio_connections.hpp"

#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/rt/test_time_limit.hpp"
#include "engine/src/vault/composio_catalogue.hpp"
#include "engine/src/vault/composio_client.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::vault {
namespace {

using dispatch::CommandReply;

bool connection_pending(std::string_view status) {
  return status == "INITIATED" || status == "INITIALIZING" || status == "UNKNOWN";
}

ComposioConnection placeholder_connection(const std::string& id, std::string status) {
  return ComposioConnection{id, "", std::move(status), std::nullopt, std::nullopt, std::nullopt};
}

// Polls the new connection until its status is final, the service refuses, or the limit passes;
// then announces the outcome once.
rt::Task<void> watch_connection(std::shared_ptr<core::Core> core, std::string id, std::string toolkit) {
  const auto poll = rt::test_time_limit("PELLAKIN_TEST_COMPOSIO_POLL_MS", std::chrono::seconds(2));
  const auto limit = rt::test_time_limit("PELLAKIN_TEST_COMPOSIO_WATCH_MS", std::chrono::seconds(300));
  const auto start = std::chrono::steady_clock::now();
  std::optional<ComposioConnection> outcome;
  while (!outcome) {
    auto key_task = composio_key(core);
    auto key = co_await std::move(key_task);
    if (!key) {
      outcome = placeholder_connection(id, "FAILED");
      break;
    }
    auto polled_task = composio_curl(core, *key, "GET", "/connected_accounts/" + id, std::nullopt);
    auto polled = co_await std::move(polled_task);
    if (polled && (polled->status == 401 || polled->status == 403 || polled->status == 404)) {
      outcome = placeholder_connection(id, "FAILED");
      outcome->status_reason = composio_error_text(*polled, *key);
      break;
    }
    if (polled && polled->status >= 200 && polled->status <= 299) {
      auto read = parse_connection(parse_json_or_null(polled->body));
      if (read && !connection_pending(read->status)) {
        outcome = std::move(read);
        break;
      }
    }
    if (std::chrono::steady_clock::now() - start + poll > limit) {
      outcome = placeholder_connection(id, "TIMEOUT");
      break;
    }
    auto pause = rt::sleep_for(poll);
    co_await std::move(pause);
  }
  if (outcome->toolkit.empty()) outcome->toolkit = toolkit;
  core::emit_event_json(*core, core::events::composio_connection, connection_json(*outcome));
}

struct ConnectionCall {
  std::string id;
  std::string key;
};

// The connection id checked, then the API key.
rt::Task<Result<ConnectionCall>> connection_call(std::shared_ptr<core::Core> core, std::string id) {
  if (!valid_composio_slug(id)) co_return fail("Invalid connection");
  auto key_task = composio_key(core);
  auto key = co_await std::move(key_task);
  if (!key) co_return std::unexpected(key.error());
  co_return ConnectionCall{std::move(id), std::move(*key)};
}

struct Account {
  std::string key;
  std::string user;
};

// The API key, then the user the connections belong to.
rt::Task<Result<Account>> account_call(std::shared_ptr<core::Core> core) {
  auto key_task = composio_key(core);
  auto key = co_await std::move(key_task);
  if (!key) co_return std::unexpected(key.error());
  auto user = composio_user_id(*core);
  if (!user) co_return std::unexpected(user.error());
  co_return Account{std::move(*key), std::move(*user)};
}

}  // namespace

std::optional<ComposioConnection> parse_connection(const Json& item) {
  auto id = json_pointer_text(item, "/id");
  if (!id) return std::nullopt;
  ComposioConnection c;
  c.id = *id;
  c.toolkit = json_pointer_text(item, "/toolkit/slug").value_or("");
  c.status = json_pointer_text(item, "/status").value_or("UNKNOWN");
  c.status_reason = json_pointer_text(item, "/status_reason");
  c.created_at = json_pointer_text(item, "/created_at");
  c.alias = json_pointer_text(item, "/alias");
  return c;
}

namespace {

constexpr record::Field<ComposioConnection> connection_fields[] = {
    {"id", &ComposioConnection::id}, {"toolkit", &ComposioConnection::toolkit},
    {"status", &ComposioConnection::status}, {"statusReason", &ComposioConnection::status_reason},
    {"createdAt", &ComposioConnection::created_at}, {"alias", &ComposioConnection::alias},
};

}  // namespace

Json connection_json(const ComposioConnection& c) { return record::to_json<ComposioConnection>(c, connection_fields); }

std::string connection_cursor_query(std::string_view cursor) { return "&cursor=" + percent_encode_component(cursor); }

rt::Task<CommandReply> composio_connections_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto core = ctx.core;
  auto account_task = account_call(core);
  auto account = co_await std::move(account_task);
  if (!account) co_return std::unexpected(account.error());
  const std::string first = "/connected_accounts?user_ids=" + account->user + "&limit=100";
  Json out = Json::array();
  std::string cursor;
  for (int page = 0; page < 5; ++page) {
    std::string path = page == 0 ? first : first + connection_cursor_query(cursor);
    auto reply_task = composio_request(core, account->key, "GET", std::move(path), std::nullopt);
    auto reply = co_await std::move(reply_task);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->is_object() && reply->contains("items") && (*reply)["items"].is_array()) {
      for (const auto& item : (*reply)["items"]) {
        if (auto c = parse_connection(item)) out.push_back(connection_json(*c));
      }
    }
    auto next = json_pointer_text(*reply, "/next_cursor");
    if (!next || next->empty()) break;
    cursor = *next;
  }
  co_return json::write(out);
}

rt::Task<CommandReply> composio_connection_command(dispatch::CommandContext ctx, ConnectionRef r) {
  auto call_task = connection_call(ctx.core, r.connection_id);
  auto call = co_await std::move(call_task);
  if (!call) co_return std::unexpected(call.error());
  auto reply_task = composio_request(ctx.core, call->key, "GET", "/connected_accounts/" + call->id, std::nullopt);
  auto reply = co_await std::move(reply_task);
  if (!reply) co_return std::unexpected(reply.error());
  auto c = parse_connection(*reply);
  if (!c) co_return fail("Composio sent an unreadable connection");
  co_return json::write(connection_json(*c));
}

rt::Task<CommandReply> composio_connect_command(dispatch::CommandContext ctx, dispatch::TextRequest r) {
  const std::string toolkit = std::move(r.text);
  if (!valid_composio_slug(toolkit)) co_return fail("Invalid toolkit");
  auto core = ctx.core;
  auto account_task = account_call(core);
  auto account = co_await std::move(account_task);
  if (!account) co_return std::unexpected(account.error());
  const std::string& key = account->key;
  std::string slug = text::ascii_lower(toolkit);
  Json body = Json::object();
  body["manage_connections"] = Json{{"enable", false}};
  body["toolkits"] = Json{{"enable", Json::array({slug})}};
  body["user_id"] = account->user;
  body["workbench"] = Json{{"enable", false}};
  auto session_task = composio_request(core, key, "POST", "/tool_router/session", std::move(body));
  auto session = co_await std::move(session_task);
  if (!session) co_return std::unexpected(session.error());
  auto session_id = json_pointer_text(*session, "/session_id");
  if (!session_id || !valid_composio_slug(*session_id)) co_return fail("Composio sent an unreadable session");
  auto link_task = composio_request(core, key, "POST", "/tool_router/session/" + *session_id + "/link",
                                    Json{{"toolkit", slug}});
  auto link = co_await std::move(link_task);
  if (!link) co_return std::unexpected(link.error());
  auto connection = json_pointer_text(*link, "/connected_account_id");
  if (!connection || !valid_composio_slug(*connection)) co_return fail("Composio sent no connection id");
  auto redirect = https_url_or_none(json_pointer_text(*link, "/redirect_url"));
  if (!redirect) co_return fail("Composio sent no sign-in link");
  rt::spawn(watch_connection(core, *connection, slug));
  Json out = Json::object();
  out["connectionId"] = *connection;
  out["redirectUrl"] = *redirect;
  co_return json::write(out);
}

rt::Task<CommandReply> composio_disconnect_command(dispatch::CommandContext ctx, ConnectionRef r) {
  auto call_task = connection_call(ctx.core, r.connection_id);
  auto call = co_await std::move(call_task);
  if (!call) co_return std::unexpected(call.error());
  const std::string& id = call->id;
  const std::string& key = call->key;
  auto revoke_task = composio_curl(ctx.core, key, "POST", "/connected_accounts/" + id + "/revoke", std::nullopt);
  auto revoked = co_await std::move(revoke_task);
  (void)revoked;  // a connection that cannot be revoked is still deleted
  auto delete_task = composio_curl(ctx.core, key, "DELETE", "/connected_accounts/" + id, std::nullopt);
  auto deleted = co_await std::move(delete_task);
  if (!deleted) co_return std::unexpected(deleted.error());
  bool gone = (deleted->status >= 200 && deleted->status <= 299) || deleted->status == 404;
  if (!gone) co_return fail(composio_error_text(*deleted, key));
  co_return dispatch::unit_json();
}

}  // namespace pellakin::vault
