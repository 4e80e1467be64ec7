#include "engine/src/remote/device_routes.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/db/open.hpp"
#include "engine/src/remote/checks.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/pair_throttle.hpp"
#include "engine/src/remote/request_bodies.hpp"

namespace pellakin::remote {

rt::Task<bool> serve_pair(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                          const Facts& facts, std::string body) {
  auto addresses = client_addresses(conn.peer().address(), head, server->trust_forwarded());
  for (const auto& a : addresses) {
    if (server->throttle.blocked(a, PairThrottle::Clock::now())) {
      {
        auto reply_task = answer(conn, error_reply(429, "Too many wrong codes. Wait a minute and try again"), facts);
        co_return co_await std::move(reply_task);
      }
    }
  }
  auto parsed = read_pair_body(body);
  if (!parsed) {
    auto reply_task = answer(conn, error_reply(400, body_refusal(parsed.error())), facts);
    co_return co_await std::move(reply_task);
  }
  core::CorePtr core = server->core;
  auto pair_task = rt::run_blocking([core, code = parsed->code, name = parsed->device_name] {
    return core->with_db([&](sqlite::Database& db) { return remote_pair(db, code, name); });
  });
  auto outcome = co_await std::move(pair_task);
  if (!outcome) {
    auto reply_task = answer(conn, error_reply(500, "Pairing failed"), facts);
    co_return co_await std::move(reply_task);
  }
  auto now = PairThrottle::Clock::now();
  if (auto* paired = std::get_if<Paired>(&*outcome)) {
    for (const auto& a : addresses) server->throttle.note(a, false, now);
    Json reply = Json::object();
    reply["deviceId"] = paired->device_id;
    reply["token"] = paired->token;
    {
      auto reply_task = answer(conn, json_reply(200, reply), facts);
      co_return co_await std::move(reply_task);
    }
  }
  for (const auto& a : addresses) server->throttle.note(a, true, now);
  {
    auto reply_task = answer(conn, error_reply(400, "The pairing code is wrong or expired"), facts);
    co_return co_await std::move(reply_task);
  }
}

rt::Task<bool> serve_capabilities(http::Connection& conn, const http::RequestHead& head,
                                  const std::shared_ptr<RemoteServer>& server, const Facts& facts,
                                  bool remote_allow_computer) {
  auto shown_task = shown_device(conn, head, server, facts);
  ShownDevice shown = co_await std::move(shown_task);
  if (!shown.device) co_return shown.keep_open;
  const auto& device = shown.device;
  Json caps = Json::object();
  caps["allowComputer"] = remote_allow_computer && device->allow_computer;
  caps["computerUse"] = true;
  caps["localOnly"] = Json::array({"open_external", "reveal_path", "open_path", "open_in_editor", "computer_open_settings"});
  caps["openers"] = false;
  caps["os"] = "macos";
  caps["version"] = std::string(db::APP_VERSION);
  {
    auto reply_task = answer(conn, json_reply(200, caps), facts);
    co_return co_await std::move(reply_task);
  }
}

}  // namespace pellakin::remote
