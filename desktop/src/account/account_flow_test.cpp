// Signing in, the account poller, the notification commands and sign-out through the program
// itself: the scripted shell, a real Secret Service on the test's own bus and a scripted
// service on 127.0.0.1.
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/hex.hpp"
#include "base/crypto/base64.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/src/account/host_name.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/service_app_run.hpp"

namespace pellakin::desktop {
namespace {

using testing::FakeRequest;
using testing::FakeService;

std::string acct_json_answer(int status, const std::string& body) {
  return FakeService::answer(status, "application/json", body);
}

// The service's answers by path (the query left out); a path may be made to stall, or to hold
// its answer until released.
struct AccountServiceScript {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, std::string> answers;
  std::set<std::string> stalled;
  std::set<std::string> held;

  void set(const std::string& path, const std::string& raw) {
    std::lock_guard lock(mutex);
    answers[path] = raw;
  }
  void stall(const std::string& path) {
    std::lock_guard lock(mutex);
    stalled.insert(path);
  }
  void hold(const std::string& path) {
    std::lock_guard lock(mutex);
    held.insert(path);
  }
  void release_all() {
    std::lock_guard lock(mutex);
    held.clear();
    released.notify_all();
  }
  std::optional<std::string> route(const FakeRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::unique_lock lock(mutex);
    if (stalled.contains(path)) return std::nullopt;
    released.wait_for(lock, std::chrono::minutes(2), [&] { return !held.contains(path); });
    auto it = answers.find(path);
    return it != answers.end() ? it->second : acct_json_answer(404, "{}");
  }
};

const std::string kAcctSession = R"({"token":"tok-stored","expires_at":"2999-01-01T00:00:00Z"})";

class AccountRun : public testing::ServiceAppRun {
 public:
  AccountRun() : ServiceAppRun([this](const FakeRequest& r) { return script.route(r); }) {
    script.set("/api/health", acct_json_answer(503, "{}"));
    script.set("/api/video/devices", acct_json_answer(201, "{}"));
    script.set("/api/v1/whoami", acct_json_answer(200, R"({"business_id":"b","user":{"id":"u"}})"));
    script.set("/api/v1/projects", acct_json_answer(200, "[]"));
    script.set("/api/v1/notifications", acct_json_answer(200, R"({"unread_count":0,"items":[]})"));
  }
  ~AccountRun() override {
    script.release_all();
    quit();  // before the script its service reads goes
  }

  void store_session(const std::string& session) { store_token("api-token", session); }
  // Signed in, with a service that takes sign-outs and sign-ins.
  void start_signed_in(std::vector<std::string> args) {
    store_session(kAcctSession);
    script.set("/api/v1/token/revoke", acct_json_answer(200, "{}"));
    script.set("/api/desktop/token", acct_json_answer(201, R"({"token":"tok","expires_at":"2030-01-01T00:00:00Z"})"));
    start(std::move(args));
  }
  std::string stored_session() { return stored_token("api-token").value_or(""); }
  bool session_stored() { return stored_token("api-token").has_value(); }
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    ASSERT_TRUE(fs::write_file_atomic(data_dir() / "settings.json", text));
  }
  void start(std::vector<std::string> args) { start_app(args); }

  Json invoke(const std::string& command, Json args = Json::object()) {
    return app->request(testing::tray_call(command, std::move(args)));
  }
  // The events sent so far under `name`, as {window, payload}.
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    const Json answer = app->request({{"op", "events"}});
    for (const auto& e : answer["events"])
      if (e.value("name", "") == name) out.push_back(Json{{"window", e["window"]}, {"payload", e["payload"]}});
    return out;
  }
  std::vector<FakeRequest> requests(const std::string& path) {
    std::vector<FakeRequest> out;
    for (auto& r : service_requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }
  Json file(const std::string& name) {
    auto parsed = json::parse(pellakin::testing::read_file(data_dir() / name));
    return parsed ? *parsed : Json(nullptr);
  }
  std::string main_url() {
    const Json answer = app->request({{"op", "windows"}});
    for (const auto& w : answer["windows"])
      if (w["label"] == "main") return w["url"];
    return "";
  }
  Json tray_text() {
    auto t = app->request({{"op", "tray-text"}});
    return Json{{"tooltip", t["tooltip"]}, {"title", t["title"]}};
  }
  // The sign-in page's state after a start from the tray.
  std::string start_sign_in() {
    EXPECT_EQ(invoke("start_sign_in")["ok"], true);
    auto opened = app->request({{"op", "opened"}})["urls"];
    return query_value(opened.back().get<std::string>(), "state").value_or("");
  }
  void open_url(const std::string& url) { app->request({{"op", "open-urls"}, {"urls", {url}}}); }

  AccountServiceScript script;
};

std::string acct_s256(const std::string& verifier) {
  std::string text = crypto::base64_encode(crypto::digest_bytes(crypto::sha256(verifier)));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(AccountFlow, SignInTradesTheCodeTellsTheWindowsAndThePollerTakesOver) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.write_settings(
      R"({"groups":{"leads":false,"payments":true,"tasks":true,"uptime":true,"inbox":true,"other":false},"default_project_id":null})");
  run.script.set("/api/desktop/token", acct_json_answer(201, R"({"token":"tok","expires_at":"2030-01-01T00:00:00Z"})"));
  // The service is down for notifications until the sign-in's own reset of seen.json was seen.
  run.script.set("/api/v1/notifications", acct_json_answer(503, "{}"));
  run.script.set("/api/v1/projects",
                 acct_json_answer(200, R"([{"id":"p1","name":"One"},{"id":"p2","name":"Old","status":"archived"}])"));
  run.start({"--poller-round-ms", "200"});
  ASSERT_EQ(run.app->started_error(), "");
  // Both windows that hear the sign-in state, and the main window away from the dashboard.
  run.invoke("open_capture");
  run.app->request({{"op", "tray-icon"}, {"rect", {2800, 0, 44, 24}}, {"scale", 2.0}, {"monitor", {2880, 1800}}});
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.main_url() == run.url() + "/dashboard"; }));
  run.app->request({{"op", "navigate"}, {"window", "main"}, {"url", "corvessa://open/today"}});
  run.app->request({{"op", "navigate"}, {"window", "main"}, {"url", run.url() + "/settings"}});

  ASSERT_EQ(run.invoke("start_sign_in"), (Json{{"ok", true}, {"value", nullptr}}));
  const std::string page = run.app->request({{"op", "opened"}})["urls"].back();
  const std::string prefix = run.url() + "/connect/desktop?";
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  auto pairs = query_pairs(page.substr(prefix.size()));
  ASSERT_EQ(pairs.size(), 4u) << page;
  EXPECT_EQ(pairs[0].first, "challenge");
  EXPECT_EQ(pairs[1].first, "state");
  EXPECT_EQ(pairs[2].first, "install_id");
  EXPECT_EQ(pairs[3].first, "device");
  EXPECT_EQ(pairs[0].second.size(), 43u);
  EXPECT_EQ(pairs[1].second.size(), 22u);
  EXPECT_EQ(pairs[2].second, run.file("state.json")["install_id"]);
  EXPECT_EQ(pairs[3].second, host_name());

  run.open_url("corvessa://connect?code=C&state=" + pairs[1].second);
  const Json signed_in = {{"signed_in", true}, {"expires_at", "2030-01-01T00:00:00Z"}, {"error", nullptr}};
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("auth-changed").size() == 2; }));
  EXPECT_EQ(run.events("auth-changed"),
            (std::vector<Json>{{{"window", "tray"}, {"payload", signed_in}}, {{"window", "capture"}, {"payload", signed_in}}}));
  auto exchanges = run.requests("/api/desktop/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].method, "POST");
  auto body = Json::parse(exchanges[0].body);
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "verifier", "install_id"}));
  EXPECT_EQ(body["code"], "C");
  EXPECT_EQ(acct_s256(body["verifier"]), pairs[0].second);
  EXPECT_EQ(body["install_id"], pairs[2].second);
  EXPECT_EQ(pellakin::testing::read_file(run.data_dir() / "seen.json"), "{\n  \"ids\": [],\n  \"last_seen\": null\n}");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.requests("/api/video/devices").empty(); }));
  EXPECT_EQ(run.requests("/api/video/devices")[0].method, "POST");
  EXPECT_EQ(run.main_url(), run.url() + "/dashboard");
  EXPECT_TRUE(run.session_stored());

  // The poller's first round: the account, the projects and the notifications.
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.file("state.json")["subject"] == "b:u"; }));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.requests("/api/v1/projects").empty(); }));
  EXPECT_EQ(run.requests("/api/v1/projects")[0].target, "/api/v1/projects?limit=200");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.requests("/api/v1/notifications").empty(); }));
  EXPECT_EQ(run.requests("/api/v1/notifications")[0].target, "/api/v1/notifications?limit=20");
  EXPECT_EQ(run.invoke("list_projects", {{"refresh", false}})["value"], Json::parse(R"([{"id":"p1","name":"One"}])"));

  // The first page read is only recorded.
  run.script.set("/api/v1/notifications",
                 acct_json_answer(200, R"({"unread_count":0,"items":[
                   {"id":"n1","type":"deal_won","title":"Old","created_at":"2026-03-01T10:00:00+01:00"}]})"));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.file("seen.json")["ids"] == Json{"n1"}; }));
  EXPECT_EQ(run.file("seen.json")["last_seen"], "2026-03-01T10:00:00+01:00");
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"], Json::array());

  // Later pages ask from the cursor; only the wanted kinds are shown.
  run.script.set("/api/v1/notifications", acct_json_answer(200, R"({"unread_count":1,"items":[
                   {"id":"n3","type":"form_reply","title":"Form","created_at":"2026-03-01T10:02:00+01:00"},
                   {"id":"n2","type":"deal_won","title":"Won","body":"A deal","created_at":"2026-03-01T10:01:00+01:00"},
                   {"id":"n1","type":"deal_won","title":"Old","created_at":"2026-03-01T10:00:00+01:00"}]})"));
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return run.app->request({{"op", "notifications"}})["notifications"].size() == 1; }));
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"][0], (Json{{"title", "Won"}, {"body", "A deal"}}));
  bool from_cursor = false;
  for (auto& r : run.requests("/api/v1/notifications"))
    from_cursor |= r.target == "/api/v1/notifications?limit=20&since=2026-03-01T10%3A00%3A00%2B01%3A00";
  EXPECT_TRUE(from_cursor);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.tray_text()["tooltip"] == "Corvessa - 1 unread"; }));
  EXPECT_EQ(run.tray_text()["title"], "1");
  EXPECT_FALSE(run.events("notifications-changed").empty());
  // Seen ids are never shown again, however often the service lists them.
  const auto rounds = run.requests("/api/v1/notifications").size();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.requests("/api/v1/notifications").size() > rounds + 2; }));
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"].size(), 1u);
  EXPECT_EQ(run.file("seen.json")["last_seen"], "2026-03-01T10:02:00+01:00");
}

TEST(AccountFlow, EachRefusalOfTheSignInGivesItsText) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.start({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  run.invoke("open_capture");
  struct Case {
    std::string answer;
    std::string text;
  } cases[] = {
      {acct_json_answer(400, "{}"), "That sign-in expired or was already used. Try again."},
      {acct_json_answer(404, "{}"), "Desktop sign-in isn't enabled for this account."},
      {acct_json_answer(429, "{}"), "Too many attempts. Wait a few minutes and try again."},
      {acct_json_answer(500, "{}"), "Sign-in failed (server answered 500)."},
      {acct_json_answer(201, R"({"token":7,"expires_at":"2030-01-01T00:00:00Z"})"), "The server's answer was incomplete."},
      {acct_json_answer(201, R"({"token":"t","expires_at":""})"), "The server's answer was incomplete."},
  };
  auto last_error = [&]() -> Json {
    auto list = run.events("auth-changed");
    return list.empty() ? Json(nullptr) : list.back()["payload"]["error"];
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    run.script.set("/api/desktop/token", c.answer);
    run.open_url("corvessa://connect?code=C&state=" + run.start_sign_in());
    ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("auth-changed").size() == seen + 1; })) << c.text;
    ++seen;
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(run.events("auth-changed").back()["payload"]["signed_in"], false);
  }
  // A cancelled sign-in; then one without a state is only logged.
  run.open_url("corvessa://connect?error=x&state=" + run.start_sign_in());
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("auth-changed").size() == seen + 1; }));
  ++seen;
  EXPECT_EQ(last_error(), "Sign-in was cancelled.");
  run.open_url("corvessa://connect?error=x");
  EXPECT_TRUE(run.log_has("deep link: error callback without state ignored"));
  // A wrong state leaves the pending sign-in for the right one.
  run.script.set("/api/desktop/token", acct_json_answer(200, R"({"token":"tok","expires_at":"2030-01-01T00:00:00Z"})"));
  const auto state = run.start_sign_in();
  run.open_url("corvessa://connect?code=C&state=" + state + "x");
  EXPECT_TRUE(run.log_has("deep link: connect callback ignored (no matching sign-in)"));
  run.open_url("corvessa://connect?code=C&state=" + state);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("auth-changed").size() == seen + 1; }));
  EXPECT_EQ(run.events("auth-changed").back()["payload"],
            (Json{{"signed_in", true}, {"expires_at", "2030-01-01T00:00:00Z"}, {"error", nullptr}}));
  EXPECT_EQ(run.requests("/api/desktop/token").size(), 7u);
  // Neither the code nor the state reaches the log.
  EXPECT_EQ(run.log().find(state), std::string::npos);
}

// The sign-in goes on in the browser: one that cannot be opened is told where the user clicked,
// and the next start, with a browser, clears it.
TEST(AccountFlow, ABrowserThatCannotBeOpenedIsToldAtTheSignIn) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.start({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  run.invoke("open_capture");
  ASSERT_EQ(run.app->request({{"op", "browser"}, {"fails", "no application for https links"}})["ok"], true);
  EXPECT_EQ(run.invoke("start_sign_in")["ok"], true);
  const std::string told =
      "The browser could not be opened for the sign-in (no application for https links). Set a default web browser, "
      "then try again.";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("auth-changed").size() == 1; }));
  EXPECT_EQ(run.events("auth-changed").back()["payload"]["error"], told);
  EXPECT_EQ(run.invoke("auth_status")["value"]["error"], told);

  ASSERT_EQ(run.app->request({{"op", "browser"}})["ok"], true);
  EXPECT_FALSE(run.start_sign_in().empty());
  EXPECT_EQ(run.invoke("auth_status")["value"]["error"], nullptr);
}

TEST(AccountFlow, SignOutLeavesASlowRevokeBehindAndSignsOutLocally) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store_session(kAcctSession);
  run.script.stall("/api/v1/token/revoke");
  // The account is unknown until the capture window listens; then its answer renews the
  // session's expiry.
  run.script.set("/api/v1/whoami", acct_json_answer(503, "{}"));
  run.start({"--hidden", "--poller-round-ms", "200"});
  ASSERT_EQ(run.app->started_error(), "");
  run.invoke("open_capture");
  run.script.set("/api/v1/whoami", acct_json_answer(200, R"({"business_id":"b","user":{"id":7},"acting_user_id":"u2",
                                                             "token":{"expires_at":"2998-01-01T00:00:00Z"}})"));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.file("state.json")["subject"] == "b:u2"; }));
  EXPECT_EQ(run.stored_session(), R"({"token":"tok-stored","expires_at":"2998-01-01T00:00:00Z"})");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.events("auth-changed").empty(); }));
  EXPECT_EQ(run.events("auth-changed")[0]["payload"],
            (Json{{"signed_in", true}, {"expires_at", "2998-01-01T00:00:00Z"}, {"error", nullptr}}));
  // No round may write seen.json once sign-out has emptied it: the service is down for them.
  run.script.set("/api/v1/notifications", acct_json_answer(503, "{}"));
  const auto asked = run.requests("/api/v1/notifications").size();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.requests("/api/v1/notifications").size() > asked + 1; }));
  // The account's focus session, read from the service, is on the tray's card until the sign-out.
  run.script.set("/api/v1/focus/current",
                 acct_json_answer(200, R"({"session":{"id":"fs-1","status":"active","planned_minutes":25,)"
                                       R"("task":{"id":"t1","title":"Quarterly report"}}})"));
  Json focus = run.invoke("focus_status", {{"refresh", true}})["value"];
  EXPECT_EQ(focus["active"], true);
  EXPECT_EQ(focus["session"]["task"]["title"], "Quarterly report");
  const auto focus_told = run.events("time-changed").size();
  EXPECT_EQ(run.invoke("sign_out"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(run.log_has("WARN  corvessa_desktop_lib::core] sign-out: server token revoke timed out; signing out locally"));
  ASSERT_EQ(run.requests("/api/v1/token/revoke").size(), 1u);
  EXPECT_NE(run.requests("/api/v1/token/revoke")[0].head.find("Bearer tok-stored"), std::string::npos);
  EXPECT_EQ(run.requests("/api/v1/token/revoke")[0].body, "{}");
  EXPECT_FALSE(run.session_stored());
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.events("auth-changed").empty(); }));
  EXPECT_EQ(run.events("auth-changed").back()["payload"],
            (Json{{"signed_in", false}, {"expires_at", nullptr}, {"error", nullptr}}));
  EXPECT_FALSE(run.events("notifications-changed").empty());
  EXPECT_EQ(run.file("seen.json"), (Json{{"ids", Json::array()}, {"last_seen", nullptr}}));
  EXPECT_EQ(run.tray_text(), (Json{{"tooltip", "Corvessa"}, {"title", ""}}));
  focus = run.invoke("focus_status", {{"refresh", true}})["value"];
  EXPECT_EQ(focus["active"], false);
  EXPECT_EQ(focus["session"], nullptr);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return run.events("time-changed").size() > focus_told; }));
  // Signed out: no request for the projects, an empty list.
  const auto before = run.requests("/api/v1/projects").size();
  EXPECT_EQ(run.invoke("list_projects", {{"refresh", true}})["value"], Json::array());
  EXPECT_EQ(run.requests("/api/v1/projects").size(), before);
  // The web views forget the service's site (its web session), window or not.
  const Json service_site = Json::array({"127.0.0.1"});
  EXPECT_TRUE(pellakin::testing::eventually(
      [&] { return run.app->request({{"op", "state"}})["forgotten_sites"] == service_site; }));
  // Without a session nothing is revoked, and the windows are still told; the main window, on a
  // page of the web app, shows the dashboard again once the site is forgotten.
  run.invoke("open_main");
  run.app->request({{"op", "navigate"}, {"window", "main"}, {"url", run.url() + "/settings"}});
  ASSERT_EQ(run.main_url(), run.url() + "/settings");
  const auto told = run.events("auth-changed").size();
  EXPECT_EQ(run.invoke("sign_out")["ok"], true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("auth-changed").size() == told + 1; }));
  EXPECT_EQ(run.requests("/api/v1/token/revoke").size(), 1u);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return run.main_url() == run.url() + "/dashboard"; }))
      << run.main_url();
  EXPECT_EQ(run.app->request({{"op", "state"}})["forgotten_sites"].size(), 2u);
}

// The sign-out answers once the web views have dealt with the service's site. Web data they could
// not remove is told to the user and removed at the next start, before the main window loads.
TEST(AccountFlow, ASignOutWhoseWebDataStaysIsToldAndTheNextStartRemovesIt) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.start_signed_in({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  const Json service_site = Json::array({"127.0.0.1"});
  const auto mark = run.data_dir() / "web_signed_out";
  ASSERT_EQ(run.app->request({{"op", "site-data"}, {"fails", "disk I/O error"}})["ok"], true);
  EXPECT_EQ(run.invoke("sign_out"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(run.app->request({{"op", "state"}})["forgotten_sites"], service_site);
  const Json told = run.app->request({{"op", "notifications"}})["notifications"];
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_EQ(told[0]["title"], "Sign-out not complete");
  EXPECT_EQ(told[0]["body"],
            "You are signed out of Corvessa, but its main window may still be signed in to the service: the window's "
            "web data could not be removed (disk I/O error). Corvessa removes it when it starts again.");
  const std::string left = pellakin::testing::read_file(mark);
  EXPECT_TRUE(left.starts_with("127.0.0.1\n")) << left;
  EXPECT_FALSE(run.session_stored());
  run.quit();

  // Web views that never answer hold the next start's main window 10 s at most: told first, the
  // mark kept.
  run.start({"--poller-round-ms", "3600000", "--script-site-data", "silent"});
  ASSERT_EQ(run.app->started_error(), "");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.main_url().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"],
            Json::array({{{"title", "Sign-out not complete"},
                          {"body", "You are signed out of Corvessa, but its main window may still be signed in to the "
                                   "service: the window's web data could not be removed (the web views did not answer "
                                   "within 10 s). Corvessa removes it when it starts again."}}}));
  EXPECT_EQ(pellakin::testing::read_file(mark), left);
  run.quit();

  // The next start removes it before its main window is made; a removal that holds takes the mark away.
  run.start({"--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.main_url().empty(); }));
  EXPECT_EQ(run.app->request({{"op", "state"}})["forgotten_sites"], service_site);
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"], Json::array());
  run.quit();
  run.start({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  EXPECT_EQ(run.app->request({{"op", "state"}})["forgotten_sites"], Json::array());
}

// What a sign-out says is left matches what will happen: web views that never answer are told once
// it stops waiting, and a mark that could not be written promises no removal at the next start.
TEST(AccountFlow, ASignOutSaysWhatOfItsWebDataIsLeftAndWhetherTheNextStartRemovesIt) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.start_signed_in({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  const auto mark = run.data_dir() / "web_signed_out";
  ASSERT_EQ(run.app->request({{"op", "site-data"}, {"silent", true}})["ok"], true);
  EXPECT_EQ(run.invoke("sign_out")["ok"], true);
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return !run.app->request({{"op", "notifications"}})["notifications"].empty(); }, std::chrono::seconds(60)))
      << run.log();
  Json told = run.app->request({{"op", "notifications"}})["notifications"];
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_EQ(told[0]["title"], "Sign-out not complete");
  EXPECT_EQ(told[0]["body"],
            "You are signed out of Corvessa, but its main window may still be signed in to the service: the window's "
            "web data could not be removed (the web views did not answer within 10 s). Corvessa removes it when it "
            "starts again.");
  const std::string first = pellakin::testing::read_file(mark);
  EXPECT_TRUE(first.starts_with("127.0.0.1\n")) << first;

  // A sign-in removes it first, and a main window asked for meanwhile waits until that has ended:
  // here the web views' silence, told in words for a session that is current.
  ASSERT_EQ(run.main_url(), "");
  const auto sites = [&] { return run.app->request({{"op", "state"}})["forgotten_sites"].size(); };
  run.open_url("corvessa://connect?code=C&state=" + run.start_sign_in());
  ASSERT_TRUE(pellakin::testing::eventually([&] { return sites() == 2; }));
  EXPECT_EQ(run.invoke("open_main")["ok"], true);
  EXPECT_EQ(run.main_url(), "");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.main_url().empty(); }, std::chrono::seconds(60)));
  told = run.app->request({{"op", "notifications"}})["notifications"];
  ASSERT_EQ(told.size(), 2u) << told.dump();
  EXPECT_EQ(told[1]["body"],
            "Corvessa's main window may still be signed in to the service as it was before your last sign-out: the "
            "window's web data could not be removed (the web views did not answer within 10 s). Corvessa removes it "
            "when it starts again.");
  EXPECT_TRUE(run.session_stored());

  // A later sign-out's mark outlives the removals held from before it, though they end well.
  ASSERT_EQ(run.app->request({{"op", "site-data"}, {"fails", "disk I/O error"}})["ok"], true);
  EXPECT_EQ(run.invoke("sign_out")["ok"], true);
  const std::string later = pellakin::testing::read_file(mark);
  EXPECT_TRUE(later.starts_with("127.0.0.1\n")) << later;
  EXPECT_NE(later, first);
  ASSERT_EQ(run.app->request({{"op", "site-data"}})["ok"], true);
  ASSERT_EQ(run.app->request({{"op", "site-data"}, {"answer_held", true}})["ok"], true);
  EXPECT_EQ(pellakin::testing::read_file(mark), later);
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"].size(), 3u);

  // A folder in the mark's place: it cannot be written.
  std::filesystem::remove(mark);
  std::filesystem::create_directories(mark / "kept");
  ASSERT_EQ(run.app->request({{"op", "site-data"}, {"fails", "disk I/O error"}})["ok"], true);
  EXPECT_EQ(run.invoke("sign_out")["ok"], true);
  told = run.app->request({{"op", "notifications"}})["notifications"];
  ASSERT_EQ(told.size(), 4u) << told.dump();
  const std::string body = told[3]["body"];
  EXPECT_TRUE(body.starts_with("You are signed out of Corvessa, but its main window may still be signed in to the "
                               "service: the window's web data could not be removed (disk I/O error). Corvessa could "
                               "not note it to remove it at its next start ("))
      << body;
  EXPECT_TRUE(body.ends_with("): sign out again to remove it.")) << body;
}

// A sign-in after a sign-out whose web data stayed removes that data before the main window loads
// the service; one that holds leaves the next start nothing to remove of the new web sign-in.
TEST(AccountFlow, ASignInFirstRemovesTheWebDataAnEarlierSignOutLeft) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.start_signed_in({"--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.main_url() == run.url() + "/dashboard"; }));
  const auto mark = run.data_dir() / "web_signed_out";
  const auto sites = [&] { return run.app->request({{"op", "state"}})["forgotten_sites"].size(); };
  const auto notices = [&] { return run.app->request({{"op", "notifications"}})["notifications"]; };
  ASSERT_EQ(run.app->request({{"op", "site-data"}, {"fails", "disk I/O error"}})["ok"], true);
  EXPECT_EQ(run.invoke("sign_out")["ok"], true);
  ASSERT_TRUE(std::filesystem::exists(mark));
  ASSERT_EQ(notices().size(), 1u);

  // Its removal fails again: told in words for a session that is current, the mark kept.
  run.app->request({{"op", "navigate"}, {"window", "main"}, {"url", run.url() + "/settings"}});
  run.open_url("corvessa://connect?code=C&state=" + run.start_sign_in());
  ASSERT_TRUE(pellakin::testing::eventually([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices()[1]["body"],
            "Corvessa's main window may still be signed in to the service as it was before your last sign-out: the "
            "window's web data could not be removed (disk I/O error). Corvessa removes it when it starts again.");
  EXPECT_EQ(sites(), 2u);
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_TRUE(pellakin::testing::eventually([&] { return run.main_url() == run.url() + "/dashboard"; }));
  EXPECT_TRUE(run.session_stored());

  ASSERT_EQ(run.app->request({{"op", "site-data"}})["ok"], true);
  run.open_url("corvessa://connect?code=C&state=" + run.start_sign_in());
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !std::filesystem::exists(mark); }));
  EXPECT_EQ(sites(), 3u);
  EXPECT_EQ(notices().size(), 2u);
  run.quit();
  run.start({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  EXPECT_EQ(sites(), 0u);
  EXPECT_TRUE(run.session_stored());
}

// A sign-out while the sign-in's code is still being traded wins: the answer that comes after it
// records nothing, and the windows hear only the sign-out.
TEST(AccountFlow, ASignOutWinsOverASignInWhoseAnswerComesAfterIt) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.start({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  run.invoke("open_capture");
  run.script.set("/api/desktop/token", acct_json_answer(201, R"({"token":"tok","expires_at":"2999-01-01T00:00:00Z"})"));
  run.script.hold("/api/desktop/token");
  run.open_url("corvessa://connect?code=C&state=" + run.start_sign_in());
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.requests("/api/desktop/token").empty(); }));
  EXPECT_EQ(run.invoke("sign_out")["ok"], true);
  const Json signed_out = {{"signed_in", false}, {"expires_at", nullptr}, {"error", nullptr}};
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("auth-changed").size() == 1; }));
  run.script.release_all();
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return run.session_stored() || run.events("auth-changed").size() > 1 || run.log_has("sign-in dropped");
  }));
  EXPECT_FALSE(run.session_stored());
  EXPECT_EQ(run.invoke("auth_status")["value"], signed_out);
  EXPECT_EQ(run.events("auth-changed").back()["payload"], signed_out);
  EXPECT_TRUE(run.requests("/api/video/devices").empty());

  // A sign-in begun after the sign-out is kept.
  run.open_url("corvessa://connect?code=C&state=" + run.start_sign_in());
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.session_stored(); }));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.invoke("auth_status")["value"]["signed_in"] == true; }));
}

TEST(AccountFlow, ARefusedTokenEndsTheSessionWithItsMessage) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store_session(kAcctSession);
  run.script.set("/api/v1/notifications", acct_json_answer(401, "{}"));
  run.start({"--hidden", "--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  run.invoke("open_capture");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !run.events("auth-changed").empty(); }));
  EXPECT_EQ(run.events("auth-changed").back()["payload"],
            (Json{{"signed_in", false}, {"expires_at", nullptr}, {"error", "Your session ended — sign in again"}}));
  EXPECT_FALSE(run.session_stored());
  EXPECT_EQ(run.invoke("auth_status")["value"]["error"], "Your session ended — sign in again");
  EXPECT_EQ(run.invoke("recent_notifications")["value"], (Json{{"unread", 0}, {"items", Json::array()}}));
}

TEST(AccountFlow, OpeningANotificationSendsTheWindowThereAndMarksItRead) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store_session(kAcctSession);
  run.script.set("/api/v1/notifications/read", acct_json_answer(200, "{}"));
  run.script.set("/api/v1/notifications", acct_json_answer(200, R"({"unread_count":4,"items":[
    {"id":"n1","type":"deal_won","title":"A","href":" /dashboard/x ","created_at":"2026-03-01T10:00:00Z"},
    {"id":"n2","type":"deal_won","title":"B","href":"//evil.example/x","created_at":"2026-03-01T10:00:00Z"},
    {"id":"n3","type":"deal_won","title":"C","href":"/\\x","created_at":"2026-03-01T10:00:00Z"},
    {"id":"n4","type":"deal_won","title":"D","href":"/dash\u0085board","created_at":"2026-03-01T10:00:00Z"},
    {"id":"n5","type":"deal_won","title":"E","href":"/dashboard/y","read":true,"created_at":"2026-03-01T10:00:00Z"}]})"));
  run.start({"--poller-round-ms", "3600000"});
  ASSERT_EQ(run.app->started_error(), "");
  run.invoke("open_capture");
  // The poller's one round is over before the commands look.
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.file("seen.json")["ids"].size() == 5; }));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.tray_text()["tooltip"] == "Corvessa - 4 unread"; }));
  auto listed = run.invoke("recent_notifications")["value"];
  EXPECT_EQ(listed["unread"], 4);
  ASSERT_EQ(listed["items"].size(), 5u);
  EXPECT_EQ(listed["items"][4], Json::parse(R"({"id":"n5","type":"deal_won","title":"E","body":null,
    "href":"/dashboard/y","read":true,"created_at":"2026-03-01T10:00:00Z"})"));
  EXPECT_EQ(run.requests("/api/v1/notifications").back().target, "/api/v1/notifications?limit=10");

  const auto changed = run.events("notifications-changed").size();
  EXPECT_EQ(run.invoke("open_notification", {{"id", "n1"}}), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.main_url() == run.url() + "/dashboard/x"; }));
  EXPECT_EQ(run.tray_text(), (Json{{"tooltip", "Corvessa - 3 unread"}, {"title", "3"}}));
  EXPECT_EQ(run.events("notifications-changed").size(), changed + 1);
  ASSERT_EQ(run.requests("/api/v1/notifications/read").size(), 1u);
  EXPECT_EQ(Json::parse(run.requests("/api/v1/notifications/read")[0].body), (Json{{"id", "n1"}}));
  EXPECT_EQ(run.invoke("recent_notifications")["value"]["items"][0]["read"], false) << "the service's list holds";

  // Links outside the web application open nothing; the read mark still goes out.
  run.app->request({{"op", "navigate"}, {"window", "main"}, {"url", run.url() + "/settings"}});
  for (const char* id : {"n2", "n3", "n4"}) EXPECT_EQ(run.invoke("open_notification", {{"id", id}})["ok"], true);
  EXPECT_EQ(run.main_url(), run.url() + "/settings");
  EXPECT_EQ(run.requests("/api/v1/notifications/read").size(), 4u);
  // Already read: the window goes there, nothing is marked; an unknown id does nothing.
  EXPECT_EQ(run.invoke("open_notification", {{"id", "n5"}})["ok"], true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.main_url() == run.url() + "/dashboard/y"; }));
  EXPECT_EQ(run.invoke("open_notification", {{"id", "nope"}})["value"], nullptr);
  EXPECT_EQ(run.requests("/api/v1/notifications/read").size(), 4u);
}

// The session's expiry passes while the poller runs: it empties the unread state and sleeps;
// the windows hear of the notifications, not of a session end.
TEST(AccountFlow, AnExpiredSessionEmptiesTheUnreadStateWithoutASessionEnd) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  const auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(6);
  run.store_session(fmt::format(R"({{"token":"tok-short","expires_at":"{:%Y-%m-%dT%H:%M:%SZ}"}})",
                                fmt::gmtime(std::chrono::system_clock::to_time_t(expiry))));
  run.script.set("/api/v1/notifications", acct_json_answer(200, R"({"unread_count":2,"items":[
    {"id":"n1","type":"deal_won","title":"A","created_at":"2026-03-01T10:00:00Z"}]})"));
  run.start({"--hidden", "--poller-round-ms", "200"});
  ASSERT_EQ(run.app->started_error(), "");
  run.invoke("open_capture");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.tray_text()["tooltip"] == "Corvessa - 2 unread"; }));
  EXPECT_EQ(run.invoke("recent_notifications")["value"]["items"].size(), 1u);
  if (std::chrono::system_clock::now() >= expiry) GTEST_SKIP() << "the session expired before the checks began";
  const auto changed = run.events("notifications-changed").size();
  bool cleared = false;
  for (int i = 0; i < 4 && !cleared; ++i)
    cleared = pellakin::testing::eventually([&] { return run.tray_text()["tooltip"] == "Corvessa"; });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(run.tray_text()["title"], "");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.events("notifications-changed").size() > changed; }));
  EXPECT_EQ(run.invoke("recent_notifications")["value"], (Json{{"unread", 0}, {"items", Json::array()}}));
  EXPECT_TRUE(run.events("auth-changed").empty());
  EXPECT_EQ(run.file("seen.json")["ids"], Json{"n1"});
  EXPECT_TRUE(run.session_stored()) << "an expired session is only no longer counted";
}


// An entry that is no session reads as signed out, and the log says why without its text.
TEST(AccountFlow, AKeyringEntryThatIsNoSessionIsLoggedWithoutItsText) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store_session("tok-secret-not-json");
  run.start({"--hidden"});
  ASSERT_EQ(run.app->started_error(), "");
  EXPECT_EQ(run.invoke("auth_status")["value"]["signed_in"], false);
  EXPECT_TRUE(run.log_has("the keychain's session entry is not a valid session (19 bytes); signed out")) << run.log();
  EXPECT_EQ(run.log().find("tok-secret"), std::string::npos);
}

TEST(AccountFlow, CapturesReachTheServiceThroughTheQueueAndAnswerSaved) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store_session(kAcctSession);
  run.script.set("/api/v1/projects", acct_json_answer(200, R"([{"id":"p1","name":"Home"}])"));
  run.script.set("/api/v1/tasks", acct_json_answer(201, R"({"id":"t1"})"));
  run.script.set("/api/v1/links/domains", acct_json_answer(200, R"([{"id":"d1","purpose":"links","status":"active"}])"));
  run.script.set("/api/v1/links", acct_json_answer(201, R"({"short_url":"https://cv.example/s1"})"));
  run.start({"--poller-round-ms", "200"});
  ASSERT_EQ(run.app->started_error(), "");
  auto from_capture = [&](const std::string& command, Json args) {
    return run.app->request({{"op", "invoke"}, {"window", "capture"}, {"url", "corvessa-app://localhost/capture.html"},
                             {"command", command}, {"args", std::move(args)}});
  };
  // The poller's first round fills the project cache.
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return !from_capture("parse_capture", {{"text", "@home x"}})["value"]["project"].is_null();
  }));

  auto local_date = [] {
    const time_t now = ::time(nullptr);
    struct tm parts{};
    localtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return std::string(text);
  };
  const auto day_before = local_date();
  auto saved = from_capture("capture", {{"text", "@home Fix door !today"}});
  const auto day_after = local_date();
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["value"]["status"], "saved") << saved;
  EXPECT_EQ(saved["value"]["signed_in"], true);
  auto tasks = run.requests("/api/v1/tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].method, "POST");
  auto body = *json::parse(tasks[0].body);
  const auto due = body.value("due_date", "");
  EXPECT_TRUE(due == day_before || due == day_after) << due;
  body.erase("due_date");
  EXPECT_EQ(body, (Json{{"title", "Fix door"}, {"project_id", "p1"}}));
  EXPECT_NE(tasks[0].head.find("Idempotency-Key: " + saved["value"]["id"].get<std::string>() + "\r\n"), std::string::npos)
      << tasks[0].head;
  EXPECT_EQ(run.file("queue.json")["items"], Json::array());

  // A link gets the account's short-link domain, and its short link lands on the clipboard.
  auto link = from_capture("capture", {{"text", "link: example.org Nice #Work"}});
  EXPECT_EQ(link["value"]["status"], "saved") << link;
  auto links = run.requests("/api/v1/links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(*json::parse(links[0].body), (Json{{"destination_url", "https://example.org"}, {"title", "Nice"},
                                               {"tags", {"work"}}, {"domain_id", "d1"}}));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.app->request({{"op", "clipboard"}})["text"] == "https://cv.example/s1"; }));
  EXPECT_EQ(run.app->request({{"op", "notifications"}})["notifications"].back(),
            (Json{{"title", "Short link copied"}, {"body", "https://cv.example/s1"}}));
}

TEST(AccountFlow, ACaptureWhileSignedOutIsQueuedAtOnce) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.script.set("/api/v1/tasks", acct_json_answer(201, R"({"id":"t1"})"));
  run.start({"--poller-round-ms", "200"});
  ASSERT_EQ(run.app->started_error(), "");
  auto capture = [&](const std::string& text) {
    return run.app->request({{"op", "invoke"}, {"window", "capture"}, {"url", "corvessa-app://localhost/capture.html"},
                             {"command", "capture"}, {"args", {{"text", text}}}});
  };
  // Signed out: queued at once, nothing sent.
  auto queued = capture("Call the plumber");
  EXPECT_EQ(queued["value"]["status"], "queued") << queued;
  EXPECT_EQ(queued["value"]["signed_in"], false);
  EXPECT_EQ(run.file("queue.json")["items"].size(), 1u);
  EXPECT_TRUE(run.requests("/api/v1/tasks").empty());
}

TEST(AccountFlow, ACaptureTheServiceDoesNotAnswerInTimeIsQueued) {
  AccountRun run;
  if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
  run.store_session(kAcctSession);
  run.script.stall("/api/v1/tasks");
  run.start({"--poller-round-ms", "200"});
  ASSERT_EQ(run.app->started_error(), "");
  auto queued = run.app->request({{"op", "invoke"}, {"window", "capture"}, {"url", "corvessa-app://localhost/capture.html"},
                                  {"command", "capture"}, {"args", {{"text", "Call the plumber"}}}});
  EXPECT_EQ(queued["value"]["status"], "queued") << queued;
  EXPECT_EQ(queued["value"]["signed_in"], true);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return run.requests("/api/v1/tasks").size() == 1u; }));
  EXPECT_EQ(run.file("queue.json")["items"][0]["id"], queued["value"]["id"]);
}

}  // namespace
}  // namespace pellakin::desktop
