#include "engine/src/remote/request_gate.hpp"

#include "base/core/clock.hpp"
#include "base/crypto/compare.hpp"
#include "base/sqlite/read_transaction.hpp"
#include "engine/src/remote/checks.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/remote/request_replies.hpp"

namespace pellakin::remote {

std::optional<AuthedDevice> check_token_kept(RemoteServer& server, sqlite::Database& db, std::string_view token) {
  int64_t now = now_unix_ms();
  auto same = [&](const Result<RemoteServer::CheckedToken>& kept) {
    return kept->device.seen_fresh_until_ms > now && crypto::constant_time_eq(kept->token, token);
  };
  auto read = [&](sqlite::Database& on) -> Result<RemoteServer::CheckedToken> {
    auto device = check_device_token(on, token);
    if (!device) return fail("not paired");
    return RemoteServer::CheckedToken{std::string(token), std::move(*device)};
  };
  return server.checked_token.use(server.core->db, db, same, read,
                                  [](const Result<RemoteServer::CheckedToken>& checked) -> std::optional<AuthedDevice> {
                                    if (!checked) return std::nullopt;
                                    return checked->device;
                                  });
}

HeadTexts head_texts(const http::RequestHead& head, bool rpc_path) {
  HeadTexts texts;
  if (const std::string* host = head.header("host")) texts.host = *host;
  if (const std::string* origin = head.header("origin")) texts.origin = *origin;
  if (rpc_path) texts.token = bearer_token(head);
  return texts;
}

namespace {

RequestGate open_request(RemoteServer& server, sqlite::Database& db, const Result<RemoteOptions>& options,
                         const HeadTexts& texts, bool rpc_path) {
  const auto& [host, origin, token] = texts;
  RequestGate gate;
  const boost::asio::ip::address& listen = server.listen;
  static const RemoteOptions unread;
  const RemoteOptions& as_read = options ? *options : unread;
  gate.remote_allow_computer = as_read.allow_computer;
  if (options) gate.caller.remote_allow_computer = options->allow_computer;
  else gate.caller.remote_allow_computer = std::unexpected(options.error());
  if (!host) {
    gate.refusal = error_reply(400, "A Host header is required");
    return gate;
  }
  if (!host_allowed(*host, listen, as_read.allowed_hosts)) {
    gate.refusal = error_reply(403, "This host name is not allowed");
    return gate;
  }
  if (origin) {
    auto allowed = allowed_origin(*origin, *host, as_read.allowed_hosts);
    if (!allowed) {
      gate.refusal = error_reply(403, "This origin is not allowed");
      return gate;
    }
    gate.origin = std::move(*allowed);
  }
  if (rpc_path) {
    gate.caller.device = token ? check_token_kept(server, db, *token) : std::optional<AuthedDevice>();
    if (!gate.caller.device) gate.refusal = not_paired();
  }
  return gate;
}

RequestGate open_request(RemoteServer& server, sqlite::Database& db, const HeadTexts& texts, bool rpc_path) {
  auto read = [](sqlite::Database& on) { return read_remote_options(on); };
  auto any = [](const Result<RemoteOptions>&) { return true; };
  return server.options.use(server.core->db, db, any, read, [&](const Result<RemoteOptions>& options) {
    return open_request(server, db, options, texts, rpc_path);
  });
}

}  // namespace

// Under one hold of the database lock; a command's options and device in one read transaction.
RequestGate open_request(RemoteServer& server, const HeadTexts& texts, bool rpc_path) {
  return server.core->with_db([&](sqlite::Database& db) {
    std::optional<sqlite::ReadTransaction> snapshot;
    if (rpc_path && texts.token) snapshot.emplace(db);
    return open_request(server, db, texts, rpc_path);
  });
}

}  // namespace pellakin::remote
