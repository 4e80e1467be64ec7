#include "engine/src/remote/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/process/process.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/host_command.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/http_client.hpp"
#include "base/testing/slow_clients.hpp"
#include "engine/testing/remote_server.hpp"
#include "engine/src/remote/web_files.hpp"
#include "engine/src/turn/stream/memory_relief.hpp"

namespace pellakin::remote {
namespace {

using namespace std::chrono_literals;
using pellakin::testing::body_of;
using Client = pellakin::testing::HttpClient;
using pellakin::testing::has_header;
using pellakin::testing::request;
using pellakin::testing::status_of;
using pellakin::testing::TestEngine;
using TestServer = pellakin::testing::RemoteTestServer;

// A paired device made through the pairing operations themselves.
std::string pair_device(TestEngine& e, std::string* id = nullptr) {
  auto paired = e.locked([](sqlite::Database& db) {
    auto code = start_pairing(db);
    return std::get<Paired>(*remote_pair(db, code->code, "Test"));
  });
  if (id) *id = paired.device_id;
  return paired.token;
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

Result<std::string> curl(const std::vector<std::string>& args) {
  process::Command c("curl");
  c.args({"-sS", "--max-time", "10"}).args(args);
  auto out = process::run(c, {.timeout = 20s});
  if (!out) return std::unexpected(out.error());
  return out->out;
}

// A reply of 1 MiB or more asks for a relief of the allocator's pages; smaller ones do not.
TEST(RemoteServer, LargeJsonRepliesAskForMemoryRelief) {
  auto asked = [] {
    auto s = turn::relief_state();
    return s.pending || s.scheduled;
  };
  const auto before = turn::relief_state().reliefs;
  (void)rpc_ok_reply(R"("small")");
  (void)json_reply(200, Json(std::string(1000, 'x')));
  ASSERT_FALSE(asked());
  (void)rpc_ok_reply("\"" + std::string(turn::relief_threshold, 'x') + "\"");
  EXPECT_TRUE(asked() || turn::relief_state().reliefs > before);
}

TEST(RemoteServer, PairingCodeTurnsIntoATokenThatRunsCommands) {
  TestEngine e;
  TestServer s(e);
  std::string base = "http://127.0.0.1:" + std::to_string(s.port);
  auto text = e.locked([](sqlite::Database& db) { return remote_host_command(db, "pair", {}); });
  ASSERT_TRUE(text) << text.error();
  std::string code = text->substr(14, 6);

  auto paired = curl({"-X", "POST", base + "/pair", "-H", "Content-Type: application/json", "--data",
                      R"({"code":")" + code.substr(0, 3) + " " + code.substr(3) + R"(","deviceName":"Phone"})"});
  ASSERT_TRUE(paired) << paired.error();
  auto reply = json::parse(*paired);
  ASSERT_TRUE(reply && reply->contains("token")) << *paired;
  std::string token = (*reply)["token"].get<std::string>();
  EXPECT_EQ((*reply)["deviceId"].get<std::string>().size(), 36u);

  auto settings = curl({"-X", "POST", base + "/rpc", "-H", "Authorization: Bearer " + token, "--data",
                        R"({"cmd":"get_settings"})"});
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->starts_with(R"({"ok":true,"result":{"browser":)")) << *settings;
  EXPECT_EQ(e.scalar("SELECT cmd || ':' || outcome FROM remote_audit ORDER BY id DESC LIMIT 1"), "get_settings:ok");

  // Without the token: refused before the body, and the connection closes.
  Client c(s.port);
  c.send(request("POST", "/rpc", "", R"({"cmd":"get_settings"})"));
  std::string refused = c.read_to_end();
  EXPECT_EQ(status_of(refused), 401);
  EXPECT_EQ(body_of(refused), R"({"error":"This device is not paired"})");
  EXPECT_TRUE(has_header(refused, "Connection: close"));
  EXPECT_TRUE(has_header(refused, "X-Content-Type-Options: nosniff"));
}

TEST(RemoteServer, RefusalsBeforeTheRouteCloseTheConnection) {
  TestEngine e;
  ServerLimits limits;
  limits.max_rpc_body = 1000;
  TestServer s(e, limits);
  std::string token = pair_device(e);
  struct Case {
    std::string wire;
    int status;
    std::string error;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, "A Host header is required"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "This host name is not allowed"},
      {request("GET", "/", "Origin: http://evil.example\r\n"), 403, "This origin is not allowed"},
      {request("GET", "/", "Content-Length: +1\r\n", "", false), 400, "Bad Content-Length"},
      {request("GET", "/", "Content-Length: 1 2\r\n", "", false), 400, "Bad Content-Length"},
      {request("GET", "/", "Content-Length:\r\n", "", false), 400, "Bad Content-Length"},
      {request("GET", "/", "Content-Length: 1\r\n", "", false), 400, "This request takes no body"},
      {request("POST", "/pair", "", "", false), 411, "Content-Length is required"},
      {request("POST", "/pair", "", std::string(4097, 'x')), 413, "The request is too large"},
      {request("POST", "/rpc", bearer(token), std::string(1001, 'x')), 413, "The request is too large"},
      {request("POST", "/rpc", bearer("wrong"), "{}"), 401, "This device is not paired"},
  };
  for (const auto& c : cases) {
    Client client(s.port);
    client.send(c.wire);
    std::string reply = client.read_to_end();
    EXPECT_EQ(status_of(reply), c.status) << c.wire.substr(0, 60);
    EXPECT_EQ(body_of(reply), R"({"error":")" + c.error + R"("})") << c.wire.substr(0, 60);
    EXPECT_TRUE(has_header(reply, "Connection: close")) << c.wire.substr(0, 60);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos);
  }
  // GET with a zero length is fine; a POST of exactly the limit is read.
  Client ok(s.port);
  ok.send(request("GET", "/", "Content-Length: 0\r\n", "", false));
  EXPECT_EQ(status_of(ok.read_reply()), 200);
  ok.send(request("POST", "/rpc", bearer(token), std::string(1000, ' ')));
  std::string full = ok.read_reply();
  EXPECT_EQ(status_of(full), 400);
  EXPECT_EQ(body_of(full), R"({"error":"The request is not valid JSON"})");
  ok.send(request("GET", "/"));
  EXPECT_EQ(status_of(ok.read_reply()), 200);  // still open
}

TEST(RemoteServer, UploadBudget) {
  TestEngine e;
  ServerLimits limits;
  limits.max_rpc_body = 1000;
  limits.upload_budget = 3000;
  // Long enough that no held upload times out while the others are set up on a busy machine.
  limits.io_timeout = 30s;
  TestServer s(e, limits);
  std::string token = pair_device(e);
  std::string head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(token) +
                     "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  std::string body = R"({"cmd":"get_settings"})" + std::string(1000 - 22, ' ');
  std::vector<std::unique_ptr<Client>> uploading;
  for (int i = 0; i < 3; ++i) {
    uploading.push_back(std::make_unique<Client>(s.port));
    uploading.back()->send(head);
    // The Continue comes once the permits are held.
    EXPECT_EQ(uploading.back()->read_reply(true), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  {
    Client fourth(s.port);
    fourth.send(head);
    std::string busy = fourth.read_to_end();
    EXPECT_EQ(status_of(busy), 503);
    EXPECT_TRUE(has_header(busy, "Retry-After: 5"));
    EXPECT_EQ(body_of(busy), R"({"error":"The server is busy with other uploads. Try again in a moment"})");
  }
  uploading[0]->send(body);
  EXPECT_EQ(status_of(uploading[0]->read_reply()), 200);
  // Its permits came back once its reply was written.
  Client again(s.port);
  again.send(head);
  EXPECT_EQ(again.read_reply(true), "HTTP/1.1 100 Continue\r\n\r\n");
  again.send(body);
  std::string answered = again.read_reply();
  EXPECT_EQ(status_of(answered), 200);
  EXPECT_TRUE(body_of(answered).starts_with(R"({"ok":true,"result":)")) << answered;
}

TEST(RemoteServer, ABodyThatStopsComingTimesOut) {
  TestEngine e;
  ServerLimits limits;
  limits.io_timeout = 500ms;
  TestServer s(e, limits);
  // 408 within the read deadline (max of io_timeout and the size).
  Client slow(s.port);
  slow.send(request("POST", "/pair", "Content-Length: 10\r\n", "", false) + "12345");
  std::string timed_out = slow.read_to_end();
  EXPECT_EQ(status_of(timed_out), 408);
  EXPECT_EQ(body_of(timed_out), R"({"error":"Request timeout"})");
}

TEST(RemoteServer, PreflightMethodsAndCapabilities) {
  TestEngine e;
  TestServer s(e);
  std::string origin = "http://127.0.0.1:" + std::to_string(s.port);
  Client c(s.port);
  c.send("OPTIONS /anything HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\nOrigin: " + origin + "\r\n\r\n");
  std::string pre = c.read_reply();
  EXPECT_EQ(status_of(pre), 204);
  for (const std::string& h : std::vector<std::string>{"Access-Control-Allow-Methods: GET, POST, OPTIONS",
                        "Access-Control-Allow-Headers: Authorization, Content-Type, Last-Event-ID",
                        "Access-Control-Max-Age: 600", "Access-Control-Allow-Origin: " + origin, "Vary: Origin",
                        "Connection: keep-alive", "Content-Length: 0"}) {
    EXPECT_TRUE(has_header(pre, h)) << h;
  }
  {
    // The early refusal of a command still carries the allowed origin.
    Client early(s.port);
    early.send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\nOrigin: " + origin +
               "\r\nContent-Length: 2\r\n\r\n{}");
    std::string refused = early.read_to_end();
    EXPECT_EQ(status_of(refused), 401);
    EXPECT_TRUE(has_header(refused, "Access-Control-Allow-Origin: " + origin));
    EXPECT_TRUE(has_header(refused, "Connection: close"));
  }
  c.send(request("PUT", "/x"));
  std::string put = c.read_reply();
  EXPECT_EQ(status_of(put), 405);
  EXPECT_EQ(body_of(put), R"({"error":"Method not allowed"})");
  c.send(request("POST", "/other", "", "{}"));
  EXPECT_EQ(status_of(c.read_reply()), 405);
  c.send(request("GET", "/capabilities"));
  std::string unpaired = c.read_reply();
  EXPECT_EQ(status_of(unpaired), 401);
  EXPECT_TRUE(has_header(unpaired, "Connection: keep-alive"));

  std::string id;
  std::string token = pair_device(e, &id);
  c.send(request("GET", "/capabilities", bearer(token)));
  EXPECT_EQ(body_of(c.read_reply()),
            R"({"allowComputer":false,"computerUse":true,"localOnly":["open_external","reveal_path","open_path",)"
            R"("open_in_editor","computer_open_settings"],"openers":false,"os":"macos","version":"0.1.0"})");
  ASSERT_TRUE(e.locked([&](sqlite::Database& db) { return set_paired_device_computer(db, id, true); }));
  e.exec("INSERT INTO settings (key, value) VALUES ('remote.allow_computer', '1')");
  c.send(request("GET", "/capabilities", bearer(token)));
  EXPECT_TRUE(body_of(c.read_reply()).starts_with(R"({"allowComputer":true,)"));
}

TEST(RemoteServer, RemoteCallsAnswerInTheEnvelope) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  Client c(s.port);
  auto call = [&](const std::string& body) {
    c.send(request("POST", "/rpc", bearer(token), body));
    return c.read_reply();
  };
  std::string unknown = call(R"({"cmd":"nope","args":{}})");
  EXPECT_EQ(status_of(unknown), 403);  // not a device command at all
  EXPECT_EQ(body_of(unknown), R"({"error":"Not allowed remotely"})");

  std::string failed = call(R"({"cmd":"get_settings","args":[1]})");
  EXPECT_EQ(body_of(failed), R"({"error":"Not allowed remotely"})");
  // A name this build does not serve answers a device as it answers the owner.
  for (const char* absent : {"tunnel_status", "open_external"}) {
    std::string reply = call(std::string(R"({"cmd":")") + absent + R"(","args":{}})");
    EXPECT_EQ(status_of(reply), 200) << absent;
    EXPECT_EQ(body_of(reply), R"({"error":"Not available remotely","ok":false})") << absent;
  }

  // A NUL and garbage after the call are refused as garbage alone is.
  const std::string garbage = body_of(call(R"({"cmd":"get_settings"}x)"));
  EXPECT_EQ(garbage, R"({"error":"The request is not valid JSON"})");
  EXPECT_EQ(body_of(call(R"({"cmd":"get_settings"})" + std::string("\0x", 2))), garbage);

  std::string deep = std::string(128, '[') + std::string(128, ']');
  // Well-formed but past the reader's limit: the answer says which.
  EXPECT_EQ(body_of(call(R"({"cmd":"get_settings","args":)" + deep + "}")),
            R"({"error":"The request is not valid JSON: nested deeper than 127 levels"})");
  EXPECT_EQ(body_of(call(R"({"args":{}})")), R"({"error":"The request is not valid JSON"})");
  EXPECT_EQ(body_of(call(R"({"cmd":"get_settings","cmd":"x"})")),
            R"({"error":"The request is not valid JSON: the member `cmd` is given twice in one object"})");

  std::string ok = call(R"({"cmd":"get_settings"})");
  EXPECT_EQ(status_of(ok), 200);
  EXPECT_TRUE(body_of(ok).starts_with(R"({"ok":true,"result":{)"));
  // A locked setting changed is refused, and nothing of the call is applied; sent as it stands,
  // the others change.
  std::string refused =
      call(R"({"cmd":"set_settings","args":{"browser":"vorn","browserPath":"/tmp/evil","telemetryOff":true}})");
  EXPECT_EQ(status_of(refused), 403);
  EXPECT_EQ(body_of(refused), R"({"error":"Not allowed remotely"})");
  std::string set = call(R"({"cmd":"set_settings","args":{"browser":"none","browserPath":null,"telemetryOff":true}})");
  EXPECT_TRUE(body_of(set).starts_with(R"({"ok":true,)")) << set;
  std::string now = body_of(call(R"({"cmd":"get_settings"})"));
  EXPECT_NE(now.find(R"("browser":"none","browserPath":null,"telemetryOff":true)"), std::string::npos) << now;
  // A listed command that fails still answers 200, with ok false, and an "error" row.
  std::string error = call(R"({"cmd":"set_settings","args":{"browser":"none","memoryLimit":"lots"}})");
  EXPECT_EQ(status_of(error), 200);
  EXPECT_TRUE(body_of(error).starts_with(R"({"error":")")) << error;
  EXPECT_TRUE(body_of(error).ends_with(R"(","ok":false})")) << error;
  EXPECT_EQ(e.scalar("SELECT group_concat(cmd || ':' || outcome, ',') FROM remote_audit WHERE cmd != '/pair'"),
            "nope:denied,get_settings:denied,tunnel_status:error,open_external:error,get_settings:ok,"
            "set_settings:denied,set_settings:ok,get_settings:ok,set_settings:error");
}

// A call whose body came with its head is checked, run and audited in one hand-off; one whose
// body comes later (here after "100 Continue") takes the two-step road. Both answer alike, an
// in-place command and the refusals included.
TEST(RemoteServer, CallsAnswerAlikeWhetherTheBodyCameWithTheHeadOrLater) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  struct Case {
    std::string body;
    int status;
    std::string reply_start;
    std::string audit;  // the call's row, or empty for none
  } cases[] = {
      {R"({"cmd":"get_settings"})", 200, R"({"ok":true,"result":{"browser":)", "get_settings:ok"},
      {R"({"cmd":"send_message","args":{"agentId":"nobody","content":"hi"}})", 200, R"({"error":")", "send_message:error"},
      {R"({"cmd":"nope"})", 403, R"({"error":"Not allowed remotely"})", "nope:denied"},
      {R"({"cmd":)", 400, R"({"error":"The request is not valid JSON"})", ""},
  };
  for (const auto& c : cases) {
    for (bool later : {false, true}) {
      std::string last = e.scalar("SELECT coalesce(max(id), 0) FROM remote_audit");
      Client client(s.port);
      std::string head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(token) +
                         "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
      if (later) {
        client.send(head + "Expect: 100-continue\r\n\r\n");
        ASSERT_EQ(client.read_reply(true), "HTTP/1.1 100 Continue\r\n\r\n") << c.body;
        client.send(c.body);
      } else {
        client.send(head + "\r\n" + c.body);
      }
      std::string reply = client.read_reply();
      EXPECT_EQ(status_of(reply), c.status) << c.body << " later " << later;
      EXPECT_TRUE(body_of(reply).starts_with(c.reply_start)) << reply;
      EXPECT_EQ(e.scalar("SELECT coalesce(group_concat(cmd || ':' || outcome), '') FROM remote_audit WHERE id > " + last),
                c.audit)
          << c.body << " later " << later;
      // The connection stays open for the next call.
      client.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
      EXPECT_EQ(status_of(client.read_reply()), 200) << c.body << " later " << later;
    }
  }
  // A wrong token is refused before the body on both roads, and the connection closes.
  for (bool later : {false, true}) {
    Client client(s.port);
    std::string head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer("wrong") + "Content-Length: 22\r\n";
    client.send(later ? head + "Expect: 100-continue\r\n\r\n" : head + "\r\n" + R"({"cmd":"get_settings"})");
    std::string refused = client.read_to_end();
    EXPECT_EQ(status_of(refused), 401) << later;
    EXPECT_EQ(body_of(refused), R"({"error":"This device is not paired"})");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// Brief reads from many connections at once (run at once or queued behind each other): every
// call gets its own command's reply on its own connection, and every one has its audit row.
TEST(RemoteServer, BriefReadsFromManyConnectionsEachGetTheirOwnReply) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  constexpr int clients = 8;
  constexpr int calls = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      Client client(s.port);
      for (int i = 0; i < calls; ++i) {
        bool settings = (i + t) % 2 == 0;
        client.send(request("POST", "/rpc", bearer(token), settings ? R"({"cmd":"get_settings"})" : R"({"cmd":"list_agents"})"));
        std::string reply = client.read_reply();
        std::string_view expected = settings ? R"({"ok":true,"result":{"browser":)" : R"({"ok":true,"result":[)";
        if (status_of(reply) != 200 || !body_of(reply).starts_with(expected)) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(e.scalar("SELECT count(*) FROM remote_audit WHERE outcome = 'ok' AND cmd = 'get_settings'"),
            std::to_string(clients * calls / 2));
  EXPECT_EQ(e.scalar("SELECT count(*) FROM remote_audit WHERE outcome = 'ok' AND cmd = 'list_agents'"),
            std::to_string(clients * calls / 2));
}

// A brief read sees every change acknowledged before it, on whichever connection and thread it
// runs (the read connections are kept between calls), and a read that a paired device's own
// removal precedes is refused.
// Checked as serve runs them too: with the background checkpoints, whose watch of the engine
// connection's commits lets the server keep what the calls read between them.
TEST(RemoteServer, BriefReadsSeeEveryChangeAcknowledgedBeforeThem) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "with the commits watched" : "unwatched");
    TestEngine e;
    std::shared_ptr<db::BackgroundCheckpoints> checkpoints;
    if (watched) {
      auto started = e.locked([](sqlite::Database& db) { return db::start_background_checkpoints(db); });
      ASSERT_TRUE(started) << started.error();
      checkpoints = *started;
    }
    TestServer s(e);
    std::string device_id;
    std::string token = pair_device(e, &device_id);
    std::vector<std::unique_ptr<Client>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<Client>(s.port));
    Client writer(s.port);
    // The first call is a brief read: the device's last-seen time is still written.
    ASSERT_EQ(e.scalar("SELECT count(*) FROM remote_devices WHERE last_seen_at IS NULL"), "1");
    readers[0]->send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
    ASSERT_EQ(status_of(readers[0]->read_reply()), 200);
    EXPECT_EQ(e.scalar("SELECT count(*) FROM remote_devices WHERE last_seen_at IS NULL"), "0");
    // A refused brief read keeps its audit row too.
    readers[0]->send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings","args":[1]})"));
    ASSERT_EQ(status_of(readers[0]->read_reply()), 403);
    const int limits[] = {64, 128, 256, 512};
    for (int round = 0; round < 16; ++round) {
      int limit = limits[round % 4];
      writer.send(request("POST", "/rpc", bearer(token),
                          R"({"cmd":"set_settings","args":{"browser":"none","memoryLimit":)" + std::to_string(limit) + "}}"));
      ASSERT_TRUE(body_of(writer.read_reply()).starts_with(R"({"ok":true,)")) << round;
      for (auto& reader : readers) {
        reader->send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
        std::string now = body_of(reader->read_reply());
        EXPECT_NE(now.find(R"("memoryLimit":)" + std::to_string(limit) + ","), std::string::npos) << round << " " << now;
      }
    }
    // The agents a brief list reads are those written just before it, by the engine's own work.
    e.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
           "VALUES ('fresh-agent', 'Fresh', 'claude', '/tmp', 0, 'idle', 1)");
    readers[0]->send(request("POST", "/rpc", bearer(token), R"({"cmd":"list_agents"})"));
    EXPECT_NE(body_of(readers[0]->read_reply()).find(R"("id":"fresh-agent")"), std::string::npos);
    // Each call kept its audit row, in the order the calls came.
    std::string expected = "get_settings:ok,get_settings:denied,";
    for (int round = 0; round < 16; ++round) expected += "set_settings:ok,get_settings:ok,get_settings:ok,get_settings:ok,get_settings:ok,";
    expected += "list_agents:ok";
    EXPECT_EQ(e.scalar("SELECT group_concat(cmd || ':' || outcome, ',') FROM (SELECT cmd, outcome FROM remote_audit "
                       "WHERE cmd != '/pair' ORDER BY id)"),
              expected);
    // What another connection (another process alike) commits is read at once.
    {
      auto other = sqlite::Database::open(e.core()->db.path(), sqlite::OpenMode::read_write);
      ASSERT_TRUE(other) << other.error().message;
      ASSERT_TRUE(other->set_busy_timeout(10000));
      ASSERT_TRUE(other->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('memoryLimit', '1000')"));
      ASSERT_TRUE(other->execute("UPDATE agents SET name = 'Renamed' WHERE id = 'fresh-agent'"));
    }
    readers[2]->send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
    std::string now = body_of(readers[2]->read_reply());
    EXPECT_NE(now.find(R"("memoryLimit":1000,)"), std::string::npos) << now;
    readers[2]->send(request("POST", "/rpc", bearer(token), R"({"cmd":"list_agents"})"));
    EXPECT_NE(body_of(readers[2]->read_reply()).find(R"("name":"Renamed")"), std::string::npos);
    // A device removed after its last call is refused at once.
    e.exec("DELETE FROM remote_devices WHERE id = '" + device_id + "'");
    readers[1]->send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
    EXPECT_EQ(status_of(readers[1]->read_to_end()), 401);
    if (checkpoints) e.locked([&](sqlite::Database& db) { db::stop_background_checkpoints(db, checkpoints); });
  }
}

// Brief reads made at once on many connections, which go in rounds with each other's, see every
// change acknowledged before they were sent (the agents the engine's own work keeps adding), and
// each keeps its audit row.
TEST(RemoteServer, BriefReadsInRoundsSeeEveryChangeAcknowledgedBeforeThem) {
  TestEngine e;
  auto started = e.locked([](sqlite::Database& db) { return db::start_background_checkpoints(db); });
  ASSERT_TRUE(started) << started.error();
  TestServer s(e);
  std::string token = pair_device(e);
  constexpr int readers = 6;
  constexpr int reads = 40;
  std::atomic<int> added{0};
  std::atomic<bool> reading{true};
  std::atomic<int> stale{0};
  std::thread writer([&] {
    // A few hundred: the list stays short enough to read at once.
    for (int n = 1; reading.load() && n <= 300; ++n) {
      e.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES ('round-agent-" +
             std::to_string(n) + "', 'Agent', 'claude', '/tmp', 0, 'idle', " + std::to_string(n) + ")");
      added = n;
    }
  });
  auto count_of = [](const std::string& body) {
    int n = 0;
    for (auto at = body.find("\"id\":\"round-agent-"); at != std::string::npos; at = body.find("\"id\":\"round-agent-", at + 1)) ++n;
    return n;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t)
    threads.emplace_back([&] {
      Client c(s.port);
      for (int i = 0; i < reads; ++i) {
        int before = added.load();
        c.send(request("POST", "/rpc", bearer(token), R"({"cmd":"list_agents"})"));
        std::string body = body_of(c.read_reply());
        if (count_of(body) < before && stale.fetch_add(1) == 0) ADD_FAILURE() << before << " added, read " << body.substr(0, 300);
      }
    });
  for (auto& t : threads) t.join();
  reading = false;
  writer.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(e.scalar("SELECT count(*) FROM remote_audit WHERE cmd = 'list_agents' AND outcome = 'ok'"),
            std::to_string(readers * reads));
  e.locked([&](sqlite::Database& db) { db::stop_background_checkpoints(db, *started); });
}

// One connection's calls find their device without the token's row read again, yet each call
// still sees the device as it is: its last-seen time refreshed once a minute (while its event
// stream is open too), a change of its computer permission and its revocation by another process
// at once.
TEST(RemoteServer, RepeatedCallsOfOneDeviceSeeItAsItIs) {
  TestEngine e;
  auto started = e.locked([](sqlite::Database& db) { return db::start_background_checkpoints(db); });
  ASSERT_TRUE(started) << started.error();
  TestServer s(e);
  std::string device_id;
  std::string token = pair_device(e, &device_id);
  const int64_t t0 = 1'900'000'000'000;
  set_test_clock_ms(t0);
  Client stream(s.port);
  stream.send(request("GET", "/events", bearer(token)));
  ASSERT_NE(stream.read_until(": connected").find(": connected"), std::string::npos);
  Client client(s.port);
  auto call = [&](const std::string& body) {
    client.send(request("POST", "/rpc", bearer(token), body));
    return client.read_reply();
  };
  auto last_seen = [&] { return e.scalar("SELECT last_seen_at FROM remote_devices WHERE id = '" + device_id + "'"); };
  for (int64_t at : {int64_t{0}, int64_t{30'000}, int64_t{59'999}, int64_t{60'000}, int64_t{61'000}}) {
    set_test_clock_ms(t0 + at);
    ASSERT_EQ(status_of(call(R"({"cmd":"get_settings"})")), 200) << at;
    EXPECT_EQ(last_seen(), std::to_string(at < 60'000 ? t0 : t0 + 60'000)) << at;
  }
  set_test_clock_ms(0);
  auto other = sqlite::Database::open(e.core()->db.path(), sqlite::OpenMode::read_write);
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->set_busy_timeout(10000));
  // The computer permission as the authorisation reads it: refused, then allowed.
  ASSERT_TRUE(other->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('remote.allow_computer', '1')"));
  const std::string computer = R"({"cmd":"set_agent_computer","args":{"agentId":"nobody","patch":{"enabled":true}}})";
  EXPECT_EQ(status_of(call(computer)), 403);
  ASSERT_TRUE(other->execute("UPDATE remote_devices SET allow_computer = 1 WHERE id = ?1", device_id));
  EXPECT_EQ(status_of(call(computer)), 200);
  ASSERT_TRUE(other->execute("UPDATE remote_devices SET revoked_at = 1 WHERE id = ?1", device_id));
  client.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
  EXPECT_EQ(status_of(client.read_to_end()), 401);
  e.locked([&](sqlite::Database& db) { db::stop_background_checkpoints(db, *started); });
}

// A device that only calls commands which write (run on the pool or in place) has its last use
// noted as one that reads has, once a minute, and `serve devices` shows it.
TEST(RemoteServer, WriteCallsNoteTheDevicesLastUse) {
  TestEngine e;
  TestServer s(e);
  std::string device_id;
  std::string token = pair_device(e, &device_id);
  const int64_t t0 = 1'900'000'000'000;
  const std::string workspace = e.agents_workspace().string();
  struct Case {
    int64_t at;
    std::string body;
    int64_t seen;
  } cases[] = {
      {0, R"({"cmd":"create_agent","args":{"name":"Ann","provider":"claude","workspace":")" + workspace + R"("}})", t0},
      {30'000, R"({"cmd":"send_message","args":{"agentId":"nobody","content":"hi"}})", t0},
      {61'000, R"({"cmd":"set_settings","args":{"browser":"none","trace":false}})", t0 + 61'000},
      {125'000, R"({"cmd":"send_message","args":{"agentId":"nobody","content":"hi"}})", t0 + 125'000},
  };
  Client client(s.port);
  for (const auto& c : cases) {
    set_test_clock_ms(t0 + c.at);
    client.send(request("POST", "/rpc", bearer(token), c.body));
    EXPECT_EQ(status_of(client.read_reply()), 200) << c.body;
    EXPECT_EQ(e.scalar("SELECT last_seen_at FROM remote_devices WHERE id = '" + device_id + "'"), std::to_string(c.seen))
        << c.body;
  }
  set_test_clock_ms(0);
  EXPECT_EQ(e.scalar("SELECT group_concat(cmd, ',') FROM remote_audit WHERE cmd != '/pair'"),
            "create_agent,send_message,set_settings,send_message");
  auto listed = e.locked([](sqlite::Database& db) { return remote_host_command(db, "devices", {}); });
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->find("never"), std::string::npos) << *listed;
  EXPECT_NE(listed->find(format_device_time(t0 + 125'000)), std::string::npos) << *listed;
}

// A refused call whose audit row meets another process's write keeps its row: the row waits
// for the other writer instead of being dropped, and the reply follows it.
TEST(RemoteServer, ARefusalKeepsItsRowWhileAnotherProcessWrites) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  Client c(s.port);
  c.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
  ASSERT_EQ(status_of(c.read_reply()), 200);
  // The engine's wait for the write lock ends at once: only a try after the other writer lets go
  // can keep the row.
  e.locked([](sqlite::Database& db) { ASSERT_TRUE(db.set_busy_timeout(0)); });
  auto other = sqlite::Database::open(e.core()->db.path(), sqlite::OpenMode::read_write);
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  c.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings","args":[1]})"));
  // The event: the refusal's row, on its way to a commit, met the other writer.
  const bool met = pellakin::testing::eventually([&] { return s.server->audits.writer_waits() > 0; }, 60s);
  EXPECT_TRUE(other->execute("COMMIT"));
  ASSERT_TRUE(met);
  std::string refused = c.read_reply();
  EXPECT_EQ(status_of(refused), 403);
  EXPECT_EQ(e.scalar("SELECT group_concat(cmd || ':' || outcome, ',') FROM (SELECT cmd, outcome FROM remote_audit "
                     "WHERE cmd != '/pair' ORDER BY id)"),
            "get_settings:ok,get_settings:denied");
}

// Another program's connection to the test engine's database, holding the writer from now on.
std::optional<sqlite::Database> writer_held_elsewhere(TestEngine& e) {
  auto other = sqlite::Database::open(e.core()->db.path(), sqlite::OpenMode::read_write);
  if (!other || !other->execute("BEGIN IMMEDIATE")) return std::nullopt;
  return std::move(*other);
}

// A call whose audit row cannot get the write lock while another program holds it is answered
// busy, with the wait to retry, instead of waiting as long as the lock lasts; once the other
// program lets go the same call is answered, and only the answered call has its row.
TEST(RemoteServer, ACallWhoseRowMeetsAnotherProgramsLongWriteIsAnsweredBusy) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  auto other = writer_held_elsewhere(e);
  ASSERT_TRUE(other);
  for (const char* call : {R"({"cmd":"get_settings"})", R"({"cmd":"list_agents"})"}) {
    // Long enough for a wait of the lock's length to show as one.
    Client c(s.port, 300);
    c.send(request("POST", "/rpc", bearer(token), call));
    std::string busy = c.read_reply();
    EXPECT_EQ(status_of(busy), 503) << call;
    EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
    EXPECT_EQ(body_of(busy), R"({"error":"Another program is writing the database. Try again in a moment"})");
  }
  ASSERT_TRUE(other->execute("COMMIT"));
  Client c(s.port);
  c.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
  EXPECT_EQ(status_of(c.read_reply()), 200);
  EXPECT_EQ(e.scalar("SELECT group_concat(cmd || ':' || outcome, ',') FROM remote_audit WHERE cmd != '/pair'"),
            "get_settings:ok");
}

// A brief call alone on the listener that meets another program's writer leaves its
// connection's thread while its row waits, whether the engine's busy wait is its own or none:
// connections made meanwhile, one of them on the same thread whatever the number of threads, are
// answered before it, and once the other program lets go its row goes in and it is answered.
TEST(RemoteServer, ALoneCallWaitingForTheWriterLeavesItsThreadFree) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  Client lone(s.port, 60);
  auto other = writer_held_elsewhere(e);
  ASSERT_TRUE(other);
  for (bool own_wait : {true, false}) {
    if (!own_wait) e.locked([](sqlite::Database& db) { ASSERT_TRUE(db.set_busy_timeout(0)); });
    for (const char* call : {R"({"cmd":"get_settings"})", R"({"cmd":"list_agents"})"}) {
      lone.send(request("POST", "/rpc", bearer(token), call));
      // The event: its row is on its way to a commit.
      ASSERT_TRUE(pellakin::testing::eventually([&] { return !s.server->audits.idle(); }, 60s)) << call;
      // More than the lanes there can be: one shares the lone call's.
      std::vector<std::unique_ptr<Client>> others;
      for (int i = 0; i < 9; ++i) others.push_back(std::make_unique<Client>(s.port, 60));
      for (auto& c : others) {
        // Refused by the listener itself, which reads no database.
        c->send("GET / HTTP/2.5\r\n\r\n");
        EXPECT_EQ(status_of(c->read_to_end()), 505) << call;
      }
      others.clear();
      // Held on its thread, the call would have given up on the writer while they waited.
      ASSERT_TRUE(other->execute("COMMIT"));
      EXPECT_EQ(status_of(lone.read_reply()), 200) << call;
      ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
    }
  }
  ASSERT_TRUE(other->execute("COMMIT"));
  EXPECT_EQ(e.scalar("SELECT group_concat(cmd || ':' || outcome, ',') FROM remote_audit WHERE cmd != '/pair'"),
            "get_settings:ok,list_agents:ok,get_settings:ok,list_agents:ok");
}

// Ten calls at once, brief reads and changes, while another program holds the writer: every one
// is answered busy with the wait to retry while the lock is still held, none is told its request
// timed out. The other program lets go only once all ten are answered, however long the machine
// takes: a call that waited for the lock itself is never answered (the row runs out of time).
// Once it has let go, the next call goes through.
TEST(RemoteServer, TenCallsAtOnceThatMeetAnotherProgramsWriteAreEachAnsweredBusy) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  auto other = writer_held_elsewhere(e);
  ASSERT_TRUE(other);
  const std::string calls[] = {R"({"cmd":"get_settings"})", R"({"cmd":"list_agents"})",
                               R"({"cmd":"set_settings","args":{"browser":"none","trace":false}})"};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<Client>(s.port, 300));
  // Every request is on its way before the first answer is read.
  for (int i = 0; i < 10; ++i) clients[i]->send(request("POST", "/rpc", bearer(token), calls[i % 3]));
  std::vector<std::string> replies(10);
  std::mutex answered_lock;
  std::condition_variable answered_cv;
  int answered = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 10; ++i)
    readers.emplace_back([&, i] {
      replies[i] = clients[i]->read_reply();
      std::lock_guard hold(answered_lock);
      ++answered;
      answered_cv.notify_one();
    });
  {
    std::unique_lock hold(answered_lock);
    answered_cv.wait(hold, [&] { return answered == 10; });
  }
  ASSERT_TRUE(other->execute("COMMIT"));
  for (auto& r : readers) r.join();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_of(replies[i]), 503) << calls[i % 3] << "\n" << replies[i];
    EXPECT_NE(replies[i].find("\r\nRetry-After: 5\r\n"), std::string::npos) << replies[i];
    EXPECT_EQ(body_of(replies[i]), R"({"error":"Another program is writing the database. Try again in a moment"})");
  }
  EXPECT_EQ(e.scalar("SELECT count(*) FROM remote_audit WHERE cmd != '/pair'"), "0");
  Client after(s.port);
  after.send(request("POST", "/rpc", bearer(token), calls[2]));
  EXPECT_EQ(status_of(after.read_reply()), 200);
  EXPECT_EQ(e.scalar("SELECT group_concat(cmd || ':' || outcome, ',') FROM remote_audit WHERE cmd != '/pair'"),
            "set_settings:ok");
}

// Both bodies also come as the array of their field values.
TEST(RemoteServer, CallAndPairingBodiesTakeTheArrayForm) {
  TestEngine e;
  TestServer s(e);
  auto code = e.locked([](sqlite::Database& db) { return start_pairing(db); });
  ASSERT_TRUE(code);
  Client c(s.port);
  c.send(request("POST", "/pair", "", R"([")" + code->code + R"(","Tablet"])"));
  std::string paired = c.read_reply();
  ASSERT_EQ(status_of(paired), 200) << paired;
  auto reply = json::parse(body_of(paired));
  ASSERT_TRUE(reply && reply->contains("token")) << paired;
  std::string token = (*reply)["token"].get<std::string>();
  EXPECT_EQ(e.scalar("SELECT name FROM remote_devices"), "Tablet");

  auto call = [&](const std::string& body) {
    c.send(request("POST", "/rpc", bearer(token), body));
    return c.read_reply();
  };
  std::string ok = call(R"(["get_settings"])");
  EXPECT_EQ(status_of(ok), 200);
  EXPECT_TRUE(body_of(ok).starts_with(R"({"ok":true,"result":{)")) << ok;
  std::string with_args = call(R"(["set_settings",{"browser":"none","telemetryOff":true}])");
  EXPECT_TRUE(body_of(with_args).starts_with(R"({"ok":true,)")) << with_args;
  EXPECT_NE(body_of(call(R"({"cmd":"get_settings"})")).find(R"("telemetryOff":true)"), std::string::npos);
  for (const char* bad : {"[]", R"(["get_settings",null,1])", "[1]", R"("get_settings")"}) {
    std::string refused = call(bad);
    EXPECT_EQ(status_of(refused), 400) << bad;
    EXPECT_EQ(body_of(refused), R"({"error":"The request is not valid JSON"})") << bad;
  }
  EXPECT_EQ(e.scalar("SELECT group_concat(cmd || ':' || outcome, ',') FROM remote_audit WHERE cmd != '/pair'"),
            "get_settings:ok,set_settings:ok,get_settings:ok");
}

TEST(RemoteServer, PairingAttemptsAreThrottledPerAddress) {
  TestEngine e;
  TestServer s(e);
  auto code = e.locked([](sqlite::Database& db) { return start_pairing(db); });
  std::string wrong = code->code == "000000" ? "000001" : "000000";
  Client c(s.port);
  auto attempt = [&](const std::string& body) {
    c.send(request("POST", "/pair", "", body));
    return c.read_reply();
  };
  EXPECT_EQ(body_of(attempt("[1]")), R"({"error":"The request is not valid JSON"})");
  for (int i = 0; i < 5; ++i) {
    std::string r = attempt(R"({"code":")" + wrong + R"("})");
    EXPECT_EQ(status_of(r), 400);
    EXPECT_EQ(body_of(r), R"({"error":"The pairing code is wrong or expired"})");
  }
  std::string blocked = attempt(R"({"code":")" + code->code + R"("})");
  EXPECT_EQ(status_of(blocked), 429);
  EXPECT_EQ(body_of(blocked), R"({"error":"Too many wrong codes. Wait a minute and try again"})");
  // The right code was not spent on the blocked attempt.
  EXPECT_NE(e.scalar("SELECT value FROM settings WHERE key = 'remote.pair'"), "<none>");
}

TEST(RemoteServer, WebAppFilesAndTheFallbackText) {
  TestEngine e;
  e.dir().write("web/index.html", "<head></head>");
  e.dir().write("web/assets/app.js", "console.log(1)");
  {
    TestServer s(e, {}, std::filesystem::canonical(e.dir() / "web"));
    Client c(s.port);
    c.send(request("GET", "/chat/1"));
    std::string page = c.read_reply();
    EXPECT_EQ(status_of(page), 200);
    EXPECT_EQ(body_of(page), "<head>" + std::string(server_marker) + "</head>");
    EXPECT_TRUE(has_header(page, "Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(has_header(page, "Cache-Control: no-cache"));
    EXPECT_TRUE(has_header(page, "X-Frame-Options: DENY"));
    c.send(request("HEAD", "/assets/app.js"));
    std::string head = c.read_reply(true);
    EXPECT_TRUE(has_header(head, "Content-Length: 14"));
    EXPECT_TRUE(has_header(head, "Cache-Control: public, max-age=31536000, immutable"));
    EXPECT_EQ(body_of(head), "");
    c.send(request("HEAD", "/events"));  // not a stream
    EXPECT_EQ(status_of(c.read_reply(true)), 200);
    c.send(request("GET", "/missing.js"));
    EXPECT_EQ(body_of(c.read_reply()), R"({"error":"Not found"})");
  }
  TestServer bare(e);
  Client c(bare.port);
  c.send(request("GET", "/"));
  std::string text = c.read_reply();
  EXPECT_EQ(body_of(text).size(), 139u);
  EXPECT_TRUE(has_header(text, "Content-Type: text/plain; charset=utf-8"));
  c.send(request("GET", "/favicon.ico"));
  EXPECT_EQ(status_of(c.read_reply()), 404);
}

TEST(RemoteServer, DownloadsCheckTheDeviceTheIdAndTheFile) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  e.exec(R"sql(
    PRAGMA foreign_keys = 0;
    INSERT INTO attachments (id, agent_id, name, mime, size, kind, created_at) VALUES
      (7, 'a1', 'report "v1".pdf', 'application/pdf', 1, 'file', 1),
      (8, 'a1', 'moved.txt', 'text/plain; charset=utf-8', 1, 'file', 1),
      (10, 'a2', 'x.txt', 'text/plain', 1, 'file', 1),
      (11, '..', 'secret.txt', 'text/plain', 1, 'file', 1);
  )sql");
  std::string content(200'000, 'r');
  e.dir().write("attachments/a1/7-report \"v1\".pdf", content);
  e.dir().write("elsewhere.txt", "secret");
  std::filesystem::create_symlink(e.dir() / "elsewhere.txt", e.dir() / "attachments/a1/8-moved.txt");
  // A link anywhere on the way is not followed, even one that stays inside the folder: the same
  // open follows a folder swapped for a link after any check.
  e.dir().write("attachments/a1/10-x.txt", "another agent's");
  std::filesystem::create_symlink(e.dir() / "attachments/a1", e.dir() / "attachments/a2");
  e.dir().write("11-secret.txt", "secret");

  Client c(s.port);
  c.send(request("GET", "/download/7"));
  EXPECT_EQ(status_of(c.read_reply()), 401);
  c.send(request("GET", "/download/7", bearer(token)));
  std::string file = c.read_reply();
  EXPECT_EQ(status_of(file), 200);
  EXPECT_TRUE(has_header(file, "Content-Type: application/pdf"));
  EXPECT_TRUE(has_header(file, "Content-Disposition: attachment; filename=\"report _v1_.pdf\"; "
                               "filename*=UTF-8''report%20%22v1%22.pdf"));
  EXPECT_TRUE(has_header(file, "Content-Length: 200000"));
  EXPECT_EQ(body_of(file), content);
  for (const char* path : {"/download/8", "/download/9", "/download/10", "/download/11", "/download/12a", "/download/"}) {
    c.send(request("GET", path, bearer(token)));
    std::string r = c.read_reply();
    EXPECT_EQ(status_of(r), 404) << path;
    EXPECT_EQ(body_of(r), R"({"error":"Unknown attachment"})") << path;
  }
  EXPECT_EQ(e.scalar("SELECT group_concat(outcome, ',') FROM remote_audit WHERE cmd = '/download'"), "ok,ok,error,ok,ok");
}

// The next SSE frame, a ping or an event; nothing once the stream gives no more.
std::optional<std::string> next_frame(Client& c) {
  while (true) {
    auto end = c.pending().find("\n\n");
    if (end == std::string::npos) {
      if (c.read_until("\n\n").find("\n\n") == std::string::npos) return std::nullopt;
      continue;
    }
    std::string frame = c.pending().substr(0, end);
    c.pending().erase(0, end + 2);
    return frame;
  }
}

bool is_event_frame(const std::string& frame) {
  return frame.starts_with("id: ") && frame.find("\nevent: ") != std::string::npos;
}

// Reads SSE frames until `count` events have arrived.
std::vector<std::string> read_events(Client& c, std::size_t count) {
  std::vector<std::string> ids;
  while (ids.size() < count) {
    auto frame = next_frame(c);
    if (!frame) break;
    if (is_event_frame(*frame)) ids.push_back(std::move(*frame));
  }
  return ids;
}

TEST(RemoteServer, EventStreamReplaysFromTheLastIdAndEndsWhenUnpaired) {
  TestEngine e;
  ServerLimits limits;
  limits.heartbeat_every = 300ms;
  limits.device_check_every = 100ms;
  TestServer s(e, limits);
  std::string id;
  std::string token = pair_device(e, &id);
  const std::string inst = e.hub()->instance_id_simple();
  ASSERT_EQ(inst.size(), 32u);

  Client live(s.port);
  live.send(request("GET", "/events", bearer(token)));
  std::string opening = live.read_until("id: " + inst + "-0\n\n");
  ASSERT_NE(opening.find("\r\n\r\n: connected\n\nid: " + inst + "-0\n\n"), std::string::npos) << opening;
  EXPECT_TRUE(opening.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                  "X-Accel-Buffering: no\r\n"));
  EXPECT_EQ(opening.find("Content-Length"), std::string::npos);
  live.pending().erase(0, live.pending().find("id: " + inst + "-0\n\n") + inst.size() + 8);

  e.hub()->publish("agent://task", Json{{"b", 1}, {"a", 2}});
  e.hub()->publish("agent://quit_check", Json::object());
  e.hub()->publish("other://thing", Json::object());
  e.hub()->publish("terminal://output", Json("x"));
  e.hub()->publish("agent://bad\nname", Json::object());
  e.hub()->publish("agent://approval", nullptr);
  auto frames = read_events(live, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], "id: " + inst + "-1\nevent: agent://task\ndata: {\"a\":2,\"b\":1}");
  EXPECT_EQ(frames[1], "id: " + inst + "-4\nevent: terminal://output\ndata: \"x\"");
  EXPECT_EQ(frames[2], "id: " + inst + "-6\nevent: agent://approval\ndata: null");
  EXPECT_NE(live.read_until(": ping\n\n").find(": ping\n\n"), std::string::npos);

  // Reconnecting with the id of the first event replays exactly the ones after it.
  Client again(s.port);
  again.send(request("GET", "/events", bearer(token) + "Last-Event-ID: " + inst + "-+1\r\n"));
  auto replayed = read_events(again, 2);
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_TRUE(replayed[0].starts_with("id: " + inst + "-4\n"));
  EXPECT_TRUE(replayed[1].starts_with("id: " + inst + "-6\n"));

  // An id of another process or a malformed one: resync first, then live events from now on.
  for (const std::string& last :
       std::vector<std::string>{"0123456789abcdef0123456789abcdef-1", inst, inst + "-+-1", inst + "-123456789012345678901"}) {
    Client resync(s.port);
    resync.send(request("GET", "/events", bearer(token) + "Last-Event-ID: " + last + "\r\n"));
    std::string start = resync.read_until("id: " + inst + "-6\n\n");
    EXPECT_NE(start.find(": connected\n\nevent: resync\ndata: {}\n\nid: " + inst + "-6\n\n"), std::string::npos) << last;
  }
  {
    // A number beyond the last published one.
    Client ahead(s.port);
    ahead.send(request("GET", "/events", bearer(token) + "Last-Event-ID: " + inst + "-99\r\n"));
    std::string start = ahead.read_until("event: resync\ndata: {}\n\n");
    EXPECT_NE(start.find(": connected\n\nid: " + inst + "-99\n\nevent: resync\ndata: {}\n\n"), std::string::npos);
  }

  // Revoking the device ends its open streams.
  ASSERT_EQ(*e.locked([&](sqlite::Database& db) { return revoke_paired_device(db, id); }), 1);
  live.read_to_end();
  EXPECT_TRUE(live.closed_by_peer());

  Client unpaired(s.port);
  unpaired.send(request("GET", "/events", bearer(token)));
  std::string refused = unpaired.read_to_end();
  EXPECT_EQ(status_of(refused), 401);
  EXPECT_TRUE(has_header(refused, "Connection: close"));
}

// The stream waits for the next event and for its timers in one race; with timers that fire all
// the time, an event arriving as a timer fires must still be sent, and in order.
TEST(RemoteServer, EventStreamMissesNoEventWhileItsTimersFire) {
  TestEngine e;
  ServerLimits limits;
  limits.heartbeat_every = 1ms;
  limits.device_check_every = 60s;
  TestServer s(e, limits);
  std::string token = pair_device(e);
  const std::string inst = e.hub()->instance_id_simple();
  Client live(s.port);
  live.send(request("GET", "/events", bearer(token)));
  live.read_until("id: " + inst + "-0\n\n");
  live.pending().erase(0, live.pending().find("id: " + inst + "-0\n\n") + inst.size() + 8);

  constexpr int count = 1500;
  std::thread publisher([&] {
    for (int i = 1; i <= count; ++i) {
      e.hub()->publish("agent://task", Json{{"n", i}});
      std::this_thread::sleep_for(100us);
    }
  });
  // Until the last event's frame (pings keep coming, so the clock is looked at often).
  std::vector<std::string> frames;
  const std::string last = "id: " + inst + "-" + std::to_string(count) + "\n";
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((frames.empty() || !frames.back().starts_with(last)) && std::chrono::steady_clock::now() < deadline) {
    auto frame = next_frame(live);
    if (!frame) break;
    if (is_event_frame(*frame)) frames.push_back(std::move(*frame));
  }
  publisher.join();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(frames[i].starts_with("id: " + inst + "-" + std::to_string(i + 1) + "\n")) << frames[i];
  }
}

TEST(RemoteServer, ClientsTooFarBehindTheBufferAreToldToResync) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  const std::string inst = e.hub()->instance_id_simple();
  e.hub()->publish("agent://task", Json::object());
  for (int i = 0; i < 2001; ++i) e.hub()->publish("agent://task", Json::object());
  Client c(s.port);
  c.send(request("GET", "/events", bearer(token) + "Last-Event-ID: " + inst + "-1\r\n"));
  std::string start = c.read_until("event: resync\ndata: {}\n\n");
  EXPECT_NE(start.find("\n\nid: " + inst + "-1\n\nevent: resync\ndata: {}\n\n"), std::string::npos) << start.substr(0, 400);
  e.hub()->publish("agent://task", Json::object());
  auto next = read_events(c, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].starts_with("id: " + inst + "-2003\n"));
}

// 256 connections at once, 64 from each of four addresses, are all served; one more from an
// address at its share, or from a fifth address, takes the place of one idle beyond the grace:
// exactly one closes each time (told busy), whichever the table picks, and every other is still
// served.
TEST(RemoteServer, ServesTwoHundredFiftySixConnectionsAtOnce) {
  TestEngine e;
  ServerLimits limits;
  limits.rate_grace = 200ms;
  TestServer s(e, limits);
  auto served = [&](Client& c) {
    c.send(request("GET", "/"));
    return status_of(c.read_reply()) == 200;
  };
  std::vector<std::unique_ptr<Client>> open;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 64; ++i) {
      open.push_back(std::make_unique<Client>(s.port, 5, from));
      ASSERT_TRUE(served(*open.back())) << from << " " << i;
    }
  }
  std::this_thread::sleep_for(limits.rate_grace);
  Client extra(s.port, 5, "127.0.0.1");
  EXPECT_TRUE(served(extra));
  Client fifth(s.port, 5, "127.0.0.5");
  EXPECT_TRUE(served(fifth));
  std::size_t closed = 0, closed_of_first = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    open[i]->send(request("GET", "/"));
    std::string reply = open[i]->read_reply();
    if (status_of(reply) == 200) continue;
    // Closed while idle: told busy, in case a request was on its way.
    EXPECT_EQ(status_of(reply), 503) << i;
    EXPECT_EQ(open[i]->read_to_end(), "") << i;
    ++closed;
    if (i < 64) ++closed_of_first;
  }
  EXPECT_EQ(closed, 2u);
  EXPECT_GE(closed_of_first, 1u);
}

// A device's client as a browser keeps it: one kept-alive connection, made before any attack,
// calling every half second with a two-second limit (connected again when the server closes it).
class OwnersCalls {
 public:
  OwnersCalls(uint16_t port, std::string token) : port_(port), token_(std::move(token)) { EXPECT_TRUE(call(0)); }
  // True when each of `calls` more calls was answered.
  bool answered(int calls) {
    for (int i = 1; i <= calls; ++i) {
      std::this_thread::sleep_for(500ms);
      if (!call(i)) return false;
    }
    return true;
  }

 private:
  bool call(int i) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!c_ || c_->closed_by_peer()) c_ = std::make_unique<Client>(port_, 2);
      c_->send(request("POST", "/rpc", bearer(token_), R"({"cmd":"get_settings"})"));
      std::string reply = c_->read_reply();
      if (reply.empty() && attempt == 0) {
        c_.reset();  // closed while idle: a browser sends again on a new connection
        continue;
      }
      if (status_of(reply) == 200 && body_of(reply).starts_with(R"({"ok":true,)")) return true;
      ADD_FAILURE() << "call " << i << ": " << reply.substr(0, 200);
      return false;
    }
    return false;
  }
  uint16_t port_;
  std::string token_;
  std::unique_ptr<Client> c_;
};

// Slow pairing bodies (a byte every five seconds) that fill the share of 127.0.0.1, or every place
// of the listener from eight other addresses, each connected again as soon as it ends: the owner's
// calls from 127.0.0.1 are all answered and the slow connections end.
TEST(RemoteServer, SlowBodiesKeepNobodyOut) {
  TestEngine e;
  ServerLimits limits;
  limits.rate_grace = 1500ms;  // beyond the owner's pause between calls
  TestServer s(e, limits);
  std::string token = pair_device(e);
  const std::string opening =
      "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{";
  const std::vector<std::string> others = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                           "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  for (const auto& from : {std::vector<std::string>{"127.0.0.1"}, others}) {
    const int slow = 64 * static_cast<int>(from.size());
    OwnersCalls owner(s.port, token);
    pellakin::testing::SlowClients attack(s.port, from, 64, opening, 5s);
    EXPECT_TRUE(pellakin::testing::eventually([&] { return attack.opened() >= slow; })) << from.size();
    EXPECT_TRUE(owner.answered(4)) << from.size();
    EXPECT_TRUE(pellakin::testing::eventually([&] { return attack.ended() >= slow; })) << attack.ended();
  }
}

// 256 clients of 127.0.0.1 (where a tunnel's users arrive) that show no token and send their heads
// at 1.1 KB/s, above the minimum rate, never finishing them, and connect again as soon as a refusal
// comes: a device's call on a new connection every half second from the same address is answered
// each time.
TEST(RemoteServer, UnfinishedHeadsWithoutATokenKeepNoDeviceOut) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  pellakin::testing::SlowClients attack(s.port, {"127.0.0.1"}, 256, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 20ms, 22,
                                        false, true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return attack.opened() >= 256; }));
  std::vector<std::string> failed;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(500ms);
    Client c(s.port, 2);
    c.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
    std::string reply = c.read_reply();
    if (status_of(reply) != 200 || !body_of(reply).starts_with(R"({"ok":true,)"))
      failed.push_back(std::to_string(i) + ": " + reply.substr(0, 120));
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 40 failed, first " << failed.front();
}

// 256 clients without a token, all of 127.0.0.1 (a tunnel's users, or a phone behind the same NAT)
// or 64 from each of four addresses, holding the whole listener with a `GET /` every two seconds on
// kept-alive connections (connected again when closed): a paired device's calls from 127.0.0.1, on
// new connections and on one kept alive, are all answered.
TEST(RemoteServer, KeptAliveClientsWithoutATokenGiveWayToADevice) {
 using Addresses = std::vector<const char*>;
 for (const Addresses& from : {Addresses{"127.0.0.1"}, Addresses{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}}) {
  SCOPED_TRACE(from.size());
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  const std::size_t each = 256 / from.size();
  std::vector<std::unique_ptr<Client>> holders;
  for (const char* address : from)
    for (std::size_t i = 0; i < each; ++i) holders.push_back(std::make_unique<Client>(s.port, 2, address));
  auto hold = [&](std::size_t i) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0 || holders[i]->closed_by_peer())
        holders[i] = std::make_unique<Client>(s.port, 2, from[i / each]);
      holders[i]->send(request("GET", "/"));
      if (status_of(holders[i]->read_reply()) == 200) return true;
    }
    return false;
  };
  std::size_t held = 0;
  for (std::size_t i = 0; i < holders.size(); ++i) held += hold(i);
  ASSERT_EQ(held, 256u);
  std::atomic<bool> stop{false};
  std::thread holding([&] {
    while (!stop) {
      std::this_thread::sleep_for(2s);
      for (std::size_t i = 0; i < holders.size() && !stop; ++i) hold(i);
    }
  });
  std::vector<std::string> failed;
  for (int i = 0; i < 10; ++i) {
    Client c(s.port, 2);
    c.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
    std::string reply = c.read_reply();
    if (status_of(reply) != 200 || !body_of(reply).starts_with(R"({"ok":true,)"))
      failed.push_back(std::to_string(i) + ": " + reply.substr(0, 120));
    std::this_thread::sleep_for(300ms);
  }
  {
    OwnersCalls owner(s.port, token);
    EXPECT_TRUE(owner.answered(4));
  }
  stop = true;
  holding.join();
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 10 failed, first " << failed.front();
 }
}

// Past its answer, a kept-alive connection that has shown no token keeps its place only for a
// short grace: it is closed then, long before the idle time-out, while a paired device's
// connection, idle as long, still serves its next call.
TEST(RemoteServer, AConnectionWithoutATokenHoldsNoPlaceLongPastItsAnswer) {
  TestEngine e;
  ServerLimits limits;
  limits.idle_timeout = 60s;
  TestServer s(e, limits);
  std::string token = pair_device(e);
  const std::string call = request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})");
  Client anonymous(s.port, 30);
  anonymous.send(request("GET", "/"));
  std::string first = anonymous.read_reply();
  ASSERT_EQ(status_of(first), 200);
  ASSERT_FALSE(has_header(first, "Connection: close"));
  Client device(s.port, 30);
  device.send(call);
  ASSERT_EQ(status_of(device.read_reply()), 200);
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(limits.unshown_idle_timeout * 10);
  EXPECT_EQ(anonymous.read_to_end(bound), "");
  EXPECT_TRUE(anonymous.closed_by_peer());
  device.send(call);
  EXPECT_EQ(status_of(device.read_reply()), 200);
}

// 256 connections of one address made ahead of their requests (as browsers open them) fill the
// listener: a device's call on a new connection takes the place of the oldest, which is told busy
// when its request comes, never closed without a reply.
TEST(RemoteServer, AConnectionThatGivesWayIsToldBusy) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  std::vector<std::unique_ptr<Client>> early;
  for (int i = 0; i < 256; ++i) early.push_back(std::make_unique<Client>(s.port, 5));
  std::this_thread::sleep_for(200ms);  // all accepted, each waiting for its first request
  Client device(s.port, 5);
  device.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
  EXPECT_EQ(status_of(device.read_reply()), 200);
  early[0]->send(request("GET", "/"));
  std::string reply = early[0]->read_to_end();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_EQ(body_of(reply), R"({"error":"The server is busy"})");
  for (std::size_t i = 1; i < early.size(); ++i) {
    early[i]->send(request("GET", "/"));
    EXPECT_EQ(status_of(early[i]->read_reply()), 200) << i;
  }
}

// A paired device that opens 64 event streams holds its newest sixteen (as many tabs as a person
// opens): the older ones end, and the owner's calls from the same address are answered.
TEST(RemoteServer, ADeviceHoldsSixteenEventStreams) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  OwnersCalls owner(s.port, token);
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<Client>(s.port));
    streams.back()->send(request("GET", "/events", bearer(token)));
    ASSERT_NE(streams.back()->read_until(": connected").find(": connected"), std::string::npos) << i;
  }
  EXPECT_TRUE(owner.answered(3));
  const std::size_t kept = ServerLimits{}.max_streams_per_device;
  ASSERT_EQ(kept, 16u);
  for (std::size_t i = 0; i < streams.size() - kept; ++i) {
    streams[i]->read_to_end();
    EXPECT_TRUE(streams[i]->closed_by_peer()) << i;
  }
  // The newest still stream: an event reaches each.
  e.hub()->publish("agent://task", Json{{"id", 1}});
  for (std::size_t i = streams.size() - kept; i < streams.size(); ++i)
    EXPECT_NE(streams[i]->read_until("event: agent://task").find("event: agent://task"), std::string::npos) << i;
}

// Clients that read a large web-app file at 64 bytes a second, 64 from 127.0.0.1 or from each of
// eight other addresses, connected again as soon as they end: the replies that do not drain at the
// minimum rate end after the grace, and the owner's calls are all answered.
TEST(RemoteServer, SlowReadersKeepNobodyOut) {
  TestEngine e;
  e.dir().write("web/index.html", "<head></head>");
  e.dir().write("web/assets/big.js", std::string(4 << 20, 'j'));
  ServerLimits limits;
  limits.rate_grace = 1s;
  TestServer s(e, limits, std::filesystem::canonical(e.dir() / "web"));
  std::string token = pair_device(e);
  const std::vector<std::string> others = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                           "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  for (const auto& from : {std::vector<std::string>{"127.0.0.1"}, others}) {
    OwnersCalls owner(s.port, token);
    pellakin::testing::SlowClients attack(s.port, from, 64, request("GET", "/assets/big.js"), 250ms, 16, true);
    EXPECT_TRUE(pellakin::testing::eventually([&] { return attack.opened() >= 64; })) << from.size();
    EXPECT_TRUE(owner.answered(6)) << from.size();
    EXPECT_TRUE(pellakin::testing::eventually([&] { return attack.ended() >= 64; })) << attack.ended();
  }
}

// 64 such readers on each of eight other addresses fill every place, none of them in arrears yet
// (the grace is the server's own): once they are all being answered, a client of 127.0.0.1,
// holding less than a fair part, is answered at nearly every new connection, a reader's place
// taken for it.
TEST(RemoteServer, SlowReadersOnManyAddressesKeepANewcomerOut) {
  TestEngine e;
  e.dir().write("web/index.html", "<head></head>");
  e.dir().write("web/assets/big.js", std::string(4 << 20, 'j'));
  TestServer s(e, ServerLimits{}, std::filesystem::canonical(e.dir() / "web"));
  std::string token = pair_device(e);
  const std::vector<std::string> others = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                           "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  pellakin::testing::SlowClients readers(s.port, others, 64, request("GET", "/assets/big.js"), 250ms, 16, true, true);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return readers.opened() >= 8 * 64; })) << readers.opened();
  auto call = [&] {
    Client c(s.port, 5, "127.0.0.1");
    c.send(request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})"));
    return status_of(c.read_reply());
  };
  // While the readers' first pieces are still being read and written, none of their places can
  // go: the count starts once five calls in a row are answered.
  int in_a_row = 0;
  EXPECT_TRUE(pellakin::testing::eventually([&] { return (in_a_row = call() == 200 ? in_a_row + 1 : 0) >= 5; }, 15s));
  int busy = 0;
  for (int i = 0; i < 50; ++i) {
    int status = call();
    if (status == 503) ++busy;
    else EXPECT_EQ(status, 200) << i;
  }
  EXPECT_LE(busy, 2);
}

// Behind a tunnel every device comes from 127.0.0.1. Device A takes every place of the listener
// (its connections opened one after another, or all before their calls as a browser's pool opens
// them) and goes on calling on them, without a pause or idle a second between rounds. A client
// without a token from another address is given one of A's places and keeps asking for a page; or
// readers of a large file at 64 bytes a second, twelve from each of four other addresses, crowd in.
// Devices B and C of 127.0.0.1 are answered all the while: B on a new connection each call, C on
// one kept alive. Until B's head is read its new connection is one of A's address like A's own, so
// on a busy machine it may now and then be told busy with the others there: then it asks again, as
// a client does, and that is answered.
TEST(RemoteServer, DevicesOfACrowdedAddressAreAnswered) {
  struct Row {
    const char* name;
    bool opened_first;
    std::chrono::milliseconds pause;
    bool reader;
  };
  const Row rows[] = {
      {"opened first, busy, a page asked for", true, 0ms, false},
      {"opened first, idle between rounds, a page asked for", true, 1s, false},
      {"opened one by one, busy, a page asked for", false, 0ms, false},
      {"opened first, idle between rounds, slow readers", true, 1s, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestEngine e;
    e.dir().write("web/index.html", "<head></head>");
    e.dir().write("web/assets/big.js", std::string(4 << 20, 'j'));
    ServerLimits limits;
    limits.max_connections = 48;
    limits.max_connections_per_peer = 12;
    TestServer s(e, limits, std::filesystem::canonical(e.dir() / "web"));
    const std::string a = pair_device(e), b = pair_device(e), c = pair_device(e);
    auto call = [](const std::string& token) {
      return request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})");
    };
    auto answered = [](const std::string& reply) {
      return status_of(reply) == 200 && body_of(reply).starts_with(R"({"ok":true,)");
    };
    std::vector<std::unique_ptr<Client>> held;
    std::size_t served = 0;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
      held.push_back(std::make_unique<Client>(s.port, 5));
      if (!row.opened_first) {
        held.back()->send(call(a));
        served += answered(held.back()->read_reply());
      }
    }
    for (auto& h : held) {
      if (!row.opened_first) break;
      h->send(call(a));
      served += answered(h->read_reply());
    }
    ASSERT_EQ(served, limits.max_connections);

    // The clients without a token are given A's places.
    std::optional<pellakin::testing::SlowClients> reader;
    std::unique_ptr<Client> page;
    if (row.reader) {
      const std::vector<std::string> others = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
      reader.emplace(s.port, others, 12, request("GET", "/assets/big.js"), 250ms, 16, true);
      ASSERT_TRUE(pellakin::testing::eventually([&] { return reader->opened() >= 48; }));
    } else {
      page = std::make_unique<Client>(s.port, 5, "127.0.0.2");
      page->send(request("GET", "/"));
      ASSERT_EQ(status_of(page->read_reply()), 200);
    }
    std::atomic<bool> stop{false};
    std::thread device_a([&] {
      while (!stop) {
        for (auto& h : held) {
          if (stop) break;
          h->send(call(a));
          if (h->read_reply().empty() || h->closed_by_peer()) h = std::make_unique<Client>(s.port, 5);
        }
        std::this_thread::sleep_for(row.pause);
      }
    });
    std::thread pages([&] {
      while (page && !stop) {
        std::this_thread::sleep_for(1s);
        if (page->closed_by_peer()) page = std::make_unique<Client>(s.port, 5, "127.0.0.2");
        page->send(request("GET", "/"));
        page->read_reply();
      }
    });

    std::vector<std::string> failed;
    int asked_again = 0;
    {
      OwnersCalls kept_alive(s.port, c);
      for (int i = 0; i < 20; ++i) {
        auto once = [&] {
          Client fresh(s.port, 5);
          fresh.send(call(b));
          return fresh.read_reply();
        };
        std::string reply = once();
        if (status_of(reply) == 503 && body_of(reply) == R"({"error":"The server is busy"})") {
          ++asked_again;
          std::this_thread::sleep_for(100ms);
          reply = once();
        }
        if (!answered(reply)) failed.push_back(std::to_string(i) + ": " + reply.substr(0, 40) + " " + body_of(reply));
        if (i % 5 == 4) { EXPECT_TRUE(kept_alive.answered(1)) << i; }
        std::this_thread::sleep_for(100ms);
      }
    }
    stop = true;
    device_a.join();
    pages.join();
    EXPECT_TRUE(failed.empty()) << failed.size() << " of 20 failed, first " << failed.front();
    EXPECT_LE(asked_again, 3);
  }
}

// The head of a call of `length` bytes from `token`'s device.
std::string call_head(const std::string& token, std::size_t length) {
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(token) + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// One device's bodies, trickled above the minimum rate, take at most its share of the upload
// budget: another device's calls are all answered, and the first device's upload beyond its share
// is answered busy.
TEST(RemoteServer, OneDeviceHoldsOnlyItsShareOfTheUploadBudget) {
  TestEngine e;
  ServerLimits limits;
  limits.max_rpc_body = 10'000;
  limits.upload_budget = 40'000;
  limits.upload_share = 10'000;
  limits.min_bytes_per_second = 16;
  TestServer s(e, limits);
  std::string attacker = pair_device(e);
  std::string owner_token = pair_device(e);
  OwnersCalls owner(s.port, owner_token);
  // Four bodies that would take the whole budget: one takes the device's share, the others are
  // refused (and come again).
  pellakin::testing::SlowClients attack(s.port, {"127.0.0.1"}, 4, call_head(attacker, 10'000) + "{", 20ms);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return attack.ended() >= 3; })) << attack.ended();
  EXPECT_TRUE(owner.answered(4));
  Client beyond(s.port);
  beyond.send(call_head(attacker, 100));
  std::string busy = beyond.read_to_end();
  EXPECT_EQ(status_of(busy), 503);
  EXPECT_EQ(body_of(busy), R"({"error":"The server is busy with other uploads. Try again in a moment"})");
}

// An honest upload of 100 KB at 50 KB/s from one device completes while 64 bodies of another
// device come faster from the same address, all above the minimum rate: none is closed for the
// other, and the owner's calls are answered meanwhile.
TEST(RemoteServer, FasterBodiesLeaveAnHonestSlowUploadAlone) {
  TestEngine e;
  TestServer s(e);
  std::string attacker = pair_device(e);
  std::string honest = pair_device(e);
  OwnersCalls owner(s.port, honest);
  // Within the device's share of the upload budget all 64 are taken: a body refused would come
  // again at once, and the refusals and new connections would be most of the test's work.
  constexpr uint64_t attack_body = 500'000;
  static_assert(64 * attack_body <= ServerLimits{}.upload_share);
  pellakin::testing::SlowClients attack(s.port, {"127.0.0.1"}, 64, call_head(attacker, attack_body) + "{", 20ms, 1200);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return attack.opened() >= 64; }));
  std::string body = R"({"cmd":"get_settings"})" + std::string(100'000 - 22, ' ');
  std::string reply;
  std::thread upload([&] {
    Client c(s.port, 10);
    c.send(call_head(honest, body.size()));
    for (std::size_t at = 0; at < body.size(); at += 5'000) {
      c.send(std::string_view(body).substr(at, 5'000));
      std::this_thread::sleep_for(100ms);
    }
    reply = c.read_reply();
  });
  EXPECT_TRUE(owner.answered(4));
  upload.join();
  EXPECT_EQ(status_of(reply), 200) << reply.substr(0, 200);
  EXPECT_TRUE(body_of(reply).starts_with(R"({"ok":true,)")) << reply.substr(0, 200);
  // None of the 64 was closed or refused meanwhile.
  EXPECT_EQ(attack.opened(), 64);
  EXPECT_EQ(attack.ended(), 0);
}

// The length of the whole reply, framed by its Content-Length, that `got` starts with; 0 while it
// holds none.
std::size_t whole_reply(const std::string& got) {
  auto end = got.find("\r\n\r\n");
  auto length = got.find("Content-Length: ");
  if (end == std::string::npos || length == std::string::npos || length > end) return 0;
  std::size_t whole = end + 4 + std::stoul(got.substr(length + 16));
  return got.size() >= whole ? whole : 0;
}

// Clients each sending their next request as soon as the last is answered (and connecting again
// when closed): 256 of one address, without a token or as one paired device, which the listener
// serves all at once, none told busy; and 320 of five addresses, half of them a paired device's,
// that keep the whole table full while new connections keep coming. Every request that went out is
// answered, 200 or busy: none is closed without a reply, and none is left waiting once the clients
// stop sending.
TEST(RemoteServer, EveryRequestIsAnsweredUnderLoad) {
  struct Case {
    std::vector<const char*> from;
    std::size_t clients;
    bool paired;  // every client, or every second one with several addresses
  } cases[] = {
      {{"127.0.0.1"}, 256, false},
      {{"127.0.0.1"}, 256, true},
      {{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 320, true},
  };
  for (const Case& load : cases) {
    SCOPED_TRACE(std::to_string(load.from.size()) + " addresses, paired " + std::to_string(load.paired));
    TestEngine e;
    TestServer s(e);
    struct Loader {
      int fd = -1;
      const char* from = nullptr;
      const std::string* call = nullptr;
      std::string got;
      bool waiting = false;  // a request went out and its reply has not come whole
    };
    const std::string token = load.paired ? pair_device(e) : std::string();
    const std::string get = request("GET", "/");
    const std::string rpc = request("POST", "/rpc", bearer(token), R"({"cmd":"get_settings"})");
    std::vector<Loader> clients(load.clients);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i].from = load.from[i % load.from.size()];
      bool paired = load.paired && (load.from.size() == 1 || i % 2 == 0);
      clients[i].call = paired ? &rpc : &get;
    }
    int answered = 0, busy = 0, dropped = 0;
    auto open = [&](Loader& c) {
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.from, &at.sin_addr), 1);
      ASSERT_EQ(::bind(c.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(s.port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      c.got.clear();
      ASSERT_EQ(::send(c.fd, c.call->data(), c.call->size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.call->size()));
      c.waiting = true;
    };
    auto shut = [](Loader& c) {
      ::close(c.fd);
      c.fd = -1;
      c.waiting = false;
    };
    for (auto& c : clients) open(c);
    // Load until every client has had ten replies' worth (all of them asking at once is the
    // load; more rounds of it are only more of the same), for two seconds at the most; then
    // nothing new goes out, and what is out is waited for (a bound many times what a reply takes).
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto load_until = now() + 2s;
    auto drain_until = load_until + 10s;
    const int rounds = 10 * static_cast<int>(clients.size());
    auto any_waiting = [&] { return std::ranges::any_of(clients, [](const Loader& c) { return c.waiting; }); };
    std::vector<pollfd> polled(clients.size());
    char buf[65536];
    bool loading = true;
    while ((loading || (now() < drain_until && any_waiting())) && !HasFatalFailure()) {
      if (loading && (now() >= load_until || answered + busy >= rounds)) {
        loading = false;
        drain_until = std::min(drain_until, now() + 10s);
      }
      for (std::size_t i = 0; i < clients.size(); ++i) polled[i] = {clients[i].fd, POLLIN, 0};
      ::poll(polled.data(), polled.size(), 50);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!polled[i].revents) continue;
        Loader& c = clients[i];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) c.got.append(buf, static_cast<std::size_t>(n));
        if (std::size_t whole = whole_reply(c.got)) {
          c.waiting = false;
          int status = status_of(c.got);
          (status == 503 ? busy : answered) += 1;
          EXPECT_TRUE(status == 200 || status == 503) << c.got.substr(0, 100);
          if (status == 200 && !has_header(c.got.substr(0, whole), "Connection: close")) {
            c.got.erase(0, whole);  // a busy reply may follow at once: the connection gave way
            if (loading) {
              ::send(c.fd, c.call->data(), c.call->size(), MSG_NOSIGNAL);
              c.waiting = true;
            }
            continue;
          }
          shut(c);
          if (loading) open(c);
        } else if (n <= 0 && (n == 0 || errno != EAGAIN)) {
          // Closed before its request was answered (or closed idle, nothing asked).
          if (c.waiting) ++dropped;
          shut(c);
          if (loading) open(c);
        }
      }
    }
    std::size_t silent = std::ranges::count_if(clients, [](const Loader& c) { return c.waiting; });
    for (auto& c : clients)
      if (c.fd >= 0) ::close(c.fd);
    EXPECT_GT(answered, 256);
    if (load.from.size() == 1) EXPECT_EQ(busy, 0);  // one client alone may use every place
    else EXPECT_GT(busy, 0);
    EXPECT_EQ(dropped, 0) << answered << " answered, " << busy << " busy";
    EXPECT_EQ(silent, 0u) << answered << " answered, " << busy << " busy";
  }
}

TEST(RemoteServer, ShutdownEndsStreamsAndStopsAccepting) {
  TestEngine e;
  TestServer s(e);
  std::string token = pair_device(e);
  Client stream(s.port);
  stream.send(request("GET", "/events", bearer(token)));
  stream.read_until(": connected");
  s.server->shutdown->fire();
  stream.read_to_end();
  EXPECT_TRUE(stream.closed_by_peer());
  // The listening socket is closed: a new connection is refused, not served.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return !Client(s.port).connected(); }));
}

}  // namespace
}  // namespace pellakin::remote
