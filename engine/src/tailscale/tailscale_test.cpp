#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/tailscale/tailscale_serve.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::tailscale {
namespace {

using pellakin::testing::TestEngine;

// The scripted tailscale in a folder of its own, with its state file and call log beside it.
class FakeTailscale : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder());
    std::filesystem::copy_file(PELLAKIN_FAKES_DIR "/fake_tailscale", folder() / "tailscale");
    binary.path = (folder() / "tailscale").string();
  }
  std::filesystem::path folder() const { return engine.dir().path() / "ts"; }
  void state(const Json& value) { std::ofstream(folder() / "state.json") << json::write(value); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(folder() / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  long count_calls(const std::string& line) const {
    auto all = calls();
    return std::count(all.begin(), all.end(), line);
  }
  static Json serving(const std::string& proxy) {
    return Json{{"Web", {{"mac.tail1.ts.net:443", {{"Handlers", {{"/", {{"Proxy", proxy}}}}}}}}}};
  }
  TestEngine engine;
  TailscaleBinary binary;
};

TEST(ServeConfig, OursOtherOrNone) {
  const std::vector<uint16_t> ports{8080, 47821};
  struct Case {
    const char* text;
    ServeCheck::Kind kind;
    const char* what;  // the port for ours, the description for other
  } cases[] = {
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Proxy":"http://localhost:8080/"}}}}})", ServeCheck::Kind::ours, "8080"},
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Proxy":"http://[::1]:47821"}}}}})", ServeCheck::Kind::ours, "47821"},
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Proxy":"https://127.0.0.1:8080"}}}}})", ServeCheck::Kind::other,
       "https://127.0.0.1:8080"},
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Proxy":"http://10.1.1.1:8080"}}}}})", ServeCheck::Kind::other,
       "http://10.1.1.1:8080"},
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:9999"}}}}})", ServeCheck::Kind::other,
       "http://127.0.0.1:9999"},
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Path":"/srv/www"}}}}})", ServeCheck::Kind::other, "/srv/www"},
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Text":"hi"}}}}})", ServeCheck::Kind::other, "another handler"},
      {R"({"Web":{"m.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8080"}}}}})", ServeCheck::Kind::none, ""},
      {R"({"Web":{"b:443":{"Handlers":{"/":null}},"a:443":{"Handlers":{"/":{"Path":"/a"}}}}})", ServeCheck::Kind::other, "/a"},
      {R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}},"Web":{}})", ServeCheck::Kind::other, "tcp://127.0.0.1:22"},
      {"", ServeCheck::Kind::none, ""},
      {"not json", ServeCheck::Kind::none, ""},
  };
  for (const auto& c : cases) {
    auto check = check_serve_config(c.text, ports);
    EXPECT_EQ(check.kind, c.kind) << c.text;
    if (c.kind == ServeCheck::Kind::ours) { EXPECT_EQ(std::to_string(check.port), c.what) << c.text; }
    if (c.kind == ServeCheck::Kind::other) { EXPECT_EQ(check.description, c.what) << c.text; }
  }
  EXPECT_EQ(local_proxy_port("https+insecure://localhost:+443//"), 443);
  EXPECT_EQ(local_proxy_port("http://127.0.0.1:65536"), std::nullopt);
  EXPECT_EQ(local_proxy_port("http://127.0.0.1:"), std::nullopt);
  EXPECT_EQ(candidate_ports(0, 8080), std::vector<uint16_t>{8080});
  EXPECT_EQ(candidate_ports(8080, 8080), (std::vector<uint16_t>{8080, 8080}));
}

TEST(TailscaleTexts, LoginUrlSummaryAndFailureExplained) {
  EXPECT_EQ(find_login_url("visit (https://login.tailscale.com/f/serve?node=n1).\n"),
            "https://login.tailscale.com/f/serve?node=n1");
  EXPECT_EQ(find_login_url("at \"https://login.tailscale.com/a/b\" now"), "https://login.tailscale.com/a/b");
  EXPECT_EQ(find_login_url("no address"), std::nullopt);
  EXPECT_EQ(output_summary("\r\n  \n  first line \r\nsecond"), "first line");
  EXPECT_EQ(output_summary(" \n"), "no output");
  auto denied = explain_serve_failure("\nACCESS DENIED: no", {});
  EXPECT_EQ(denied.problem, std::string(operator_text));
  auto other = explain_serve_failure("\nboom\n", {});
  EXPECT_EQ(other.problem, "tailscale serve failed: boom");
  EXPECT_EQ(other.problem_kind, TailscaleProblem::other);
}

TEST(TailscaleProbe, MissingProgramIsNotInstalled) {
  TailscaleBinary missing;
  missing.path = "/nonexistent/tailscale";
  auto probe = tailscale_status_probe(missing, false, {});
  EXPECT_EQ(probe.status.problem_kind, TailscaleProblem::not_installed);
  EXPECT_EQ(tailscale_report(probe.status),
            "Tailscale: not installed\nServing: no\nTailscale URL setting: off\nProblem: Tailscale is not installed. "
            "Install it (free) from https://tailscale.com/download, sign in, then try again\nDownload: "
            "https://tailscale.com/download");
  EXPECT_FALSE(tailscale_status_result(probe.status));
}

TEST_F(FakeTailscale, StatusReadsStateNameAndServing) {
  state({{"mode", "running"}, {"dns", "Mac.Tail1.TS.net."}, {"serve", serving("http://localhost:8080/")}});
  auto probe = tailscale_status_probe(binary, true, {8080});
  EXPECT_EQ(probe.check.kind, ServeCheck::Kind::ours);
  EXPECT_EQ(tailscale_report(probe.status),
            "Tailscale: running\nName: mac.tail1.ts.net\nTailnet: owner@example.com\nIPs: 100.64.0.7, fd7a::7\n"
            "HTTPS certificates: on\nServing: https://mac.tail1.ts.net\nTailscale URL setting: on");

  // No certificate domains while serving: the HTTPS problem shows, yet the result is the report.
  state({{"mode", "running"}, {"cert_domains", Json::array()}, {"serve", serving("http://localhost:8080")}});
  probe = tailscale_status_probe(binary, false, {8080});
  EXPECT_EQ(probe.status.problem_kind, TailscaleProblem::needs_admin_action);
  EXPECT_EQ(probe.status.fix_url, std::string(tailscale_dns_admin_url));
  ASSERT_TRUE(tailscale_status_result(probe.status));
  EXPECT_NE(tailscale_status_result(probe.status)->find("\nFix it at: "), std::string::npos);

  state({{"mode", "running"}, {"serve", Json{{"TCP", {{"443", {{"TCPForward", "127.0.0.1:22"}}}}}}}});
  probe = tailscale_status_probe(binary, false, {8080});
  EXPECT_EQ(probe.status.problem,
            "Tailscale already serves tcp://127.0.0.1:22 on https port 443 of this computer. Turn it off with "
            "`tailscale serve --https=443 off`, then try again");

  struct Case {
    const char* mode;
    TailscaleState state;
    const char* problem;
  } cases[] = {
      {"needs_login", TailscaleState::needs_login,
       "Tailscale is installed but not signed in. Open Tailscale and sign in, then try again"},
      {"plain_exit1", TailscaleState::stopped,
       "Tailscale is not connected. Open Tailscale and turn it on, then try again (failed to connect to local "
       "tailscaled; it doesn't appear to be running)"},
      {"plain_exit0", TailscaleState::error,
       "Tailscale gave an unexpected answer: failed to connect to local tailscaled; it doesn't appear to be running"},
  };
  std::filesystem::remove(folder() / "calls.log");
  for (const auto& c : cases) {
    state({{"mode", c.mode}});
    auto p = tailscale_status_probe(binary, false, {8080});
    EXPECT_EQ(p.status.state, c.state) << c.mode;
    EXPECT_EQ(p.status.problem, c.problem) << c.mode;
    EXPECT_FALSE(p.status.serving) << c.mode;
  }
  // Not running: the serve settings are never asked for.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(count_calls("serve status --json"), 0);
}

TEST_F(FakeTailscale, SlowProgramIsKilledAtItsLimit) {
  state({{"mode", "slow"}});
  binary.time_limit = std::chrono::milliseconds(300);
  auto probe = tailscale_status_probe(binary, false, {});
  EXPECT_TRUE(probe.status.installed);
  EXPECT_EQ(probe.status.state, TailscaleState::error);
  EXPECT_EQ(probe.status.problem, std::string(no_answer_text));
}

TEST_F(FakeTailscale, ServeOnRunsOnceRecordsAndServeOffUndoes) {
  state({{"mode", "running"}, {"serve", Json::object()}});
  auto db = direct_settings(engine.db());
  auto on = tailscale_serve_on(db, binary, 8080);
  EXPECT_EQ(on.problem, std::nullopt);
  EXPECT_EQ(on.serving_url, "https://mac.tail1.ts.net");
  EXPECT_EQ(engine.setting("remote.tailscale"), R"({"enabled":true,"port":8080,"url":"https://mac.tail1.ts.net"})");
  EXPECT_EQ(remote::read_remote_options(engine.db())->allowed_hosts, std::vector<std::string>{"mac.tail1.ts.net"});
  auto turn_ons = [&] { return count_calls("serve --bg --https=443 http://127.0.0.1:8080"); };
  EXPECT_EQ(turn_ons(), 1);
  ASSERT_TRUE(tailscale_serve_on(db, binary, 8080).serving);
  EXPECT_EQ(turn_ons(), 1) << "already forwarding: no second change";

  auto off = tailscale_serve_off(db, binary, std::nullopt);
  EXPECT_FALSE(off.serving);
  EXPECT_EQ(engine.setting("remote.tailscale"), R"({"enabled":false,"port":8080,"url":null})");
  EXPECT_EQ(count_calls("serve --https=443 off"), 1);
  off = tailscale_serve_off(db, binary, std::nullopt);
  EXPECT_EQ(count_calls("serve --https=443 off"), 1) << "not serving: nothing to turn off";
}

TEST_F(FakeTailscale, ServeOnFailuresLeaveTheSettingAlone) {
  auto db = direct_settings(engine.db());
  state({{"mode", "access_denied"}});
  EXPECT_EQ(tailscale_serve_on(db, binary, 8080).problem, std::string(operator_text));

  state({{"mode", "login_url"}});
  // Long enough for the script to start and print its address even on a loaded machine.
  binary.time_limit = std::chrono::seconds(5);
  auto late = tailscale_serve_on(db, binary, 8080);
  EXPECT_EQ(late.problem, "Tailscale Serve is not enabled for your tailnet yet. Open "
                          "https://login.tailscale.com/f/serve?node=n1 to enable it, then try again");
  EXPECT_EQ(late.fix_url, "https://login.tailscale.com/f/serve?node=n1");
  EXPECT_EQ(engine.setting("remote.tailscale"), std::nullopt);

  std::vector<std::string> hosts;
  for (int i = 0; i < 20; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
  ASSERT_TRUE(remote::save_remote_options(engine.db(), std::nullopt, hosts));
  std::filesystem::remove(folder() / "calls.log");
  state({{"mode", "running"}});
  auto full = tailscale_serve_on(db, binary, 8080);
  EXPECT_EQ(full.problem_kind, TailscaleProblem::other);
  EXPECT_NE(full.problem->find("At most 20 allowed addresses"), std::string::npos) << *full.problem;
  EXPECT_EQ(count_calls("serve --bg --https=443 http://127.0.0.1:8080"), 0);
}

TEST_F(FakeTailscale, ServeOffWhileStoppedRecordsOffAndFails) {
  ASSERT_TRUE(remote::save_tailscale_choice(engine.db(), {true, 8080, "https://mac.tail1.ts.net"}));
  state({{"mode", "plain_exit1"}});
  auto off = tailscale_serve_off(direct_settings(engine.db()), binary, std::nullopt);
  EXPECT_EQ(engine.setting("remote.tailscale"), R"({"enabled":false,"port":8080,"url":null})");
  EXPECT_EQ(off.problem_kind, TailscaleProblem::not_connected);
  EXPECT_FALSE(tailscale_status_result(off));
}

}  // namespace
}  // namespace pellakin::tailscale
