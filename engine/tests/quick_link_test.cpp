// `pellakin serve --tunnel`: the quick link through a scripted cloudflared, and its sub-actions.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/serve_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

class QuickLink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "cf");
    std::filesystem::copy_file(PK_FAKE_CLOUDFLARED, program());
  }
  std::filesystem::path program() const { return dir / "cf" / "cloudflared"; }
  std::string data() const { return (dir / "data").string(); }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", dir.path().string()},
            {"PELLAKIN_CLOUDFLARED_BIN", program().string()},
            {"CORVESSA_URL", std::nullopt},
            {"CORVESSA_RUNNER_TOKEN", std::nullopt}};
  }
  std::string setting(const std::string& key) {
    auto db = open_live_db(dir / "data" / "pellakin.sqlite3");
    return scalar(db, "SELECT value FROM settings WHERE key = ?1", key);
  }
  testing::TempDir dir;
};

TEST_F(QuickLink, PrintsTheAddressWithPairingAndForgetsItWhenCloudflaredEnds) {
  ServeProcess serve({"--port", "0", "--tunnel", "--data-dir", data()}, env());
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  ASSERT_TRUE(serve.wait_for_output("Valid until")) << serve.out() << serve.err();
  const std::string url = "https://calm-river-42.trycloudflare.com";
  EXPECT_NE(serve.out().find("\nQuick link: " + url +
                             "\n(public: anyone with this link reaches the pairing page; stop the server to close it)\n"
                             "Pairing code: "),
            std::string::npos)
      << serve.out();
  ASSERT_TRUE(serve.wait_for_output("\nPairing link (quick link): " + url)) << serve.out();
  std::ifstream calls(dir / "cf" / "calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "tunnel --no-autoupdate --url http://127.0.0.1:" + std::to_string(serve.port()));

  EXPECT_EQ(setting("remote.allowed_hosts"), R"(["calm-river-42.trycloudflare.com"])");
  std::string row = setting("remote.tunnel");
  EXPECT_TRUE(row.starts_with(R"({"url":")" + url + R"(","pid":)")) << row;
  EXPECT_TRUE(row.ends_with(R"(,"exe":")" + program().string() + R"("})")) << row;
  auto status = run_engine({"serve", "tunnel", "status", "--data-dir", data()}, env());
  EXPECT_EQ(status.out, "Quick link: running\nURL: " + url + "\n") << status.err;

  // cloudflared ends on its own: the host and the row go.
  std::ofstream(dir / "cf" / "exit") << "";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (setting("remote.tunnel") != "<none>" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(setting("remote.tunnel"), "<none>");
  EXPECT_EQ(setting("remote.allowed_hosts"), "[]");
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "tunnel.pid"));
  EXPECT_EQ(run_engine({"serve", "tunnel", "status", "--data-dir", data()}, env()).out, "Quick link: off\n");
  EXPECT_EQ(serve.stop(SIGINT), 0) << serve.err();
}

TEST_F(QuickLink, TunnelOffEndsALinkThatStillRuns) {
  ServeProcess serve({"--port", "0", "--tunnel", "--data-dir", data()}, env());
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  ASSERT_TRUE(serve.wait_for_output("Pairing link (quick link): ")) << serve.out() << serve.err();
  auto off = run_engine({"serve", "tunnel", "off", "--data-dir", data()}, env());
  EXPECT_EQ(off.out, "Quick link https://calm-river-42.trycloudflare.com: off\n") << off.err;
  EXPECT_EQ(setting("remote.tunnel"), "<none>");
  EXPECT_EQ(setting("remote.allowed_hosts"), "[]");
  EXPECT_EQ(run_engine({"serve", "tunnel", "url", "--data-dir", data()}, env()).err,
            "error: The quick link is off\nIt runs with the server: start `pellakin serve --tunnel`.\n");
  EXPECT_EQ(serve.stop(SIGINT), 0) << serve.err();
}

// The link lives as long as the server, also one killed: a cloudflared left running would keep
// the server's port public for whatever takes it next.
TEST_F(QuickLink, EndsWithAServerThatIsKilled) {
  ServeProcess serve({"--port", "0", "--tunnel", "--data-dir", data()}, env());
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  ASSERT_TRUE(serve.wait_for_output("Pairing link (quick link): ")) << serve.out() << serve.err();
  auto row = json::parse(setting("remote.tunnel"));
  ASSERT_TRUE(row && row->contains("pid")) << setting("remote.tunnel");
  const pid_t cloudflared = (*row)["pid"].get<pid_t>();
  EXPECT_EQ(serve.stop(SIGKILL), 128 + SIGKILL);
  const bool gone = eventually([&] { return process_gone(cloudflared); }, std::chrono::seconds(30));
  if (!gone) ::kill(cloudflared, SIGKILL);
  EXPECT_TRUE(gone) << "cloudflared outlived the server";
}

TEST_F(QuickLink, NoRoomInTheAllowedHostsStartsNoCloudflared) {
  std::vector<std::string> args{"serve", "hosts"};
  for (int i = 0; i < 20; ++i) args.push_back("h" + std::to_string(i) + ".example");
  args.insert(args.end(), {"--data-dir", data()});
  ASSERT_EQ(run_engine(args, env()).code, 0);
  ServeProcess serve({"--port", "0", "--tunnel", "--data-dir", data()}, env());
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  ASSERT_TRUE(serve.wait_for_output("Quick link not available: ")) << serve.out();
  EXPECT_NE(serve.out().find("Quick link not available: At most 20 allowed addresses"), std::string::npos) << serve.out();
  EXPECT_FALSE(std::filesystem::exists(dir / "cf" / "calls"));
  EXPECT_EQ(serve.stop(SIGINT), 0) << serve.err();
}

TEST_F(QuickLink, TunnelOnFindsOrDownloadsCloudflared) {
  auto found = run_engine({"serve", "tunnel", "on", "--data-dir", data()}, env());
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.out, "cloudflared: " + program().string() +
                           "\nA quick link lives as long as the server: run `pellakin serve --tunnel` and keep it running\n");

  // Missing, and no digest pinned for this computer: refused before curl fetches anything.
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(PELLAKIN_FAKES_DIR "/fake_curl", bin / "curl");
  std::ofstream(bin / "redirect") << "https://objects.githubusercontent.com/asset";
  std::ofstream(bin / "payload") << "not the real program";
  auto missing = env();
  missing["PELLAKIN_CLOUDFLARED_BIN"] = std::nullopt;
  missing["PATH"] = bin.string() + ":/usr/bin:/bin";
  auto download = run_engine({"serve", "tunnel", "on", "--data-dir", data()}, missing);
  EXPECT_EQ(download.code, 1);
  EXPECT_EQ(download.err,
            "error: Could not download cloudflared: no SHA-256 is pinned for this computer's cloudflared, so none is "
            "fetched\n");
  EXPECT_FALSE(std::filesystem::exists(bin / "calls")) << "curl was asked";
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "tools" / "cloudflared"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "tools" / "cloudflared.download"));
}

}  // namespace
}  // namespace pellakin::e2e
