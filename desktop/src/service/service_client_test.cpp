#include "desktop/src/service/service_client.hpp"

#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/memory_keychain.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace pellakin::desktop {
namespace {

// The product's service as a scripted peer on 127.0.0.1: every request is kept and answered with
// the raw bytes the test set last (silence while none is set).
class RawAnswerService {
 public:
  RawAnswerService()
      : peer_([this](const testing::FakeRequest&) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          if (raw_.empty()) return std::nullopt;
          return raw_;
        }) {}
  std::string url() const { return peer_.url(); }
  void answer(std::string raw) {
    std::lock_guard lock(mutex_);
    raw_ = std::move(raw);
  }
  std::string last_request() {
    auto all = peer_.requests();
    return all.empty() ? std::string() : all.back().head + "\r\n\r\n" + all.back().body;
  }
  int requests() { return static_cast<int>(peer_.requests().size()); }

 private:
  std::mutex mutex_;
  std::string raw_;
  testing::FakeService peer_;  // last: its threads read the members above
};

std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

struct Fixture {
  RawAnswerService service;
  std::shared_ptr<testing::InMemoryKeychain> keys = std::make_shared<testing::InMemoryKeychain>();
  std::shared_ptr<SessionStore> session = std::make_shared<SessionStore>(KeychainStores{keys, nullptr});
  int ended = 0;
  ServiceClient client;
  Fixture(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    http::HttpClientSettings settings;
    settings.total_timeout = timeout;
    settings.user_agent = "CorvessaDesktop/test";
    client = ServiceClient{service_base(service.url() + "//"), *http::HttpClient::build(settings), session,
                           [this] { ++ended; }};
  }
  ServiceResult<Json> get(const std::string& path, const QueryPairs& query = {}) {
    return api_request_blocking(client, "GET", path, query, std::nullopt, std::nullopt, std::nullopt);
  }
};

TEST(ServiceClient, AnswersBecomeValuesOrReadableErrors) {
  struct Case {
    std::string raw;
    std::string value;  // the JSON value, or the error's text
    std::optional<uint64_t> retry_after;
  };
  const std::vector<Case> cases = {
      {answer(200, R"({"data":[1],"x":2})"), "[1]", std::nullopt},
      {answer(200, R"({"x":2})"), R"({"x":2})", std::nullopt},
      {answer(200, "[3]"), "[3]", std::nullopt},
      {answer(200, "not json"), "null", std::nullopt},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "null", std::nullopt},
      {answer(500, "<html>oops</html>"), "500 (http_500): The server answered 500", std::nullopt},
      {answer(400, R"({"error":{"code":"bad_thing"}})"), "400 (bad_thing): The server answered 400", std::nullopt},
      {answer(400, R"({"error":"text","data":1})"), "400 (http_400): The server answered 400", std::nullopt},
      {answer(409, R"({"error":{"code":"recording_busy","message":"Busy now"}})"), "409 (recording_busy): Busy now",
       std::nullopt},
      {answer(429, "", "Retry-After: 120\r\n"), "429 (http_429): The server answered 429", 120},
      {answer(503, "", "Retry-After:  +5 \r\n"), "503 (http_503): The server answered 503", 5},
      {answer(503, "", "Retry-After: 5 s\r\n"), "503 (http_503): The server answered 503", std::nullopt},
      {answer(503, "", "Retry-After: -5\r\n"), "503 (http_503): The server answered 503", std::nullopt},
      {answer(503, "", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n"), "503 (http_503): The server answered 503",
       std::nullopt},
      {answer(503, "", "Retry-After: 5\xc3\xa9\r\n"), "503 (http_503): The server answered 503", std::nullopt},
      {answer(302, "", "Location: http://elsewhere.example/\r\n"), "302 (http_302): The server answered 302",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"data\":", "0 (network): The connection dropped",
       std::nullopt},
  };
  Fixture f;
  ASSERT_TRUE(f.session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  for (const auto& c : cases) {
    f.service.answer(c.raw);
    auto r = f.get("/notifications");
    if (r) {
      EXPECT_EQ(json::write(*r), c.value) << c.raw;
    } else {
      EXPECT_EQ(r.error().text(), c.value) << c.raw;
      EXPECT_EQ(r.error().retry_after, c.retry_after) << c.raw;
    }
  }
  EXPECT_EQ(f.ended, 0);
}

TEST(ServiceClient, RequestCarriesBearerQueryKeyAndBody) {
  Fixture f;
  ASSERT_TRUE(f.session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  f.service.answer(answer(200, "{}"));
  ASSERT_TRUE(f.get("/notifications", {{"limit", "20"}, {"q", "a b&c"}}));
  auto req = f.service.last_request();
  EXPECT_TRUE(req.starts_with("GET /api/v1/notifications?limit=20&q=a+b%26c HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Authorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(req.find("User-Agent: CorvessaDesktop/test\r\n"), std::string::npos);

  ASSERT_TRUE(api_request_blocking(f.client, "POST", "/tasks", {}, Json{{"title", "x"}}, "key-1", std::nullopt));
  req = f.service.last_request();
  EXPECT_TRUE(req.starts_with("POST /api/v1/tasks HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Idempotency-Key: key-1\r\n"), std::string::npos);
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"title\":\"x\"}")) << req;

  // Through the runtime as the callers use it.
  auto task = api_request_async(std::make_shared<const ServiceClient>(f.client), "/token/revoke", Json::object(),
                                std::nullopt);
  EXPECT_TRUE(rt::block_on(std::move(task)));
}

TEST(ServiceClient, RefusedTokenEndsOnlyItsOwnSession) {
  Fixture f;
  f.service.answer(answer(200, "{}"));
  auto out = f.get("/whoami");
  EXPECT_EQ(out.error().text(), "401 (unauthorized): Not signed in");
  EXPECT_EQ(f.service.requests(), 0);

  ASSERT_TRUE(f.session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  f.service.answer(answer(401, R"({"error":{"code":"token_revoked","message":"Signed out"}})"));
  EXPECT_EQ(f.get("/whoami").error().text(), "401 (token_revoked): Signed out");
  EXPECT_EQ(f.ended, 1);
  EXPECT_FALSE(f.session->read_session());
  EXPECT_FALSE(f.keys->items.contains("app.corvessa.desktop.tokens/api-token"));

  // A refusal of an older token leaves the newer session alone.
  ASSERT_TRUE(f.session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  auto stale = *f.session->current_session();
  ASSERT_TRUE(f.session->save_session({"tok2", "2999-01-01T00:00:00Z"}));
  EXPECT_FALSE(f.session->clear_session_if_token(stale.token));
  EXPECT_EQ(f.session->current_session()->token, "tok2");
  EXPECT_EQ(f.ended, 1);
}

TEST(ServiceClient, TimeOutsAndUnreachableServices) {
  Fixture f(std::chrono::milliseconds(300));
  ASSERT_TRUE(f.session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  f.service.answer("");
  EXPECT_EQ(f.get("/whoami").error().text(), "0 (network): The request timed out");
  // A caller's longer time-out replaces the client's.
  f.service.answer(answer(200, "[1]"));
  EXPECT_TRUE(api_request_blocking(f.client, "GET", "/x", {}, std::nullopt, std::nullopt, std::chrono::seconds(5)));

  ServiceClient nowhere = f.client;
  nowhere.base = "http://127.0.0.1:9";
  EXPECT_EQ(api_request_blocking(nowhere, "GET", "/x", {}, std::nullopt, std::nullopt, std::nullopt).error().text(),
            "0 (network): Couldn't reach Corvessa");
}

}  // namespace
}  // namespace pellakin::desktop
