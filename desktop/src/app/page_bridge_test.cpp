// A page's calls through the scripted shell: the permission table before the hub, the hub's own
// refusals, and the local pages as the page scheme serves them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
namespace stdfs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kBridgeService = {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}};
const char* kTrayPage = "corvessa-app://localhost/index.html";
const char* kVideoPage = "https://app.corvessa.com/dashboard/talk/videos";

Json page_call(ScriptedApp& app, const char* window, const std::string& url, const char* command,
               Json args = Json::object()) {
  return app.request({{"op", "invoke"}, {"window", window}, {"url", url}, {"command", command}, {"args", args}});
}

Json refused(const std::string& command) { return {{"ok", false}, {"error", "Command " + command + " not allowed by ACL"}}; }

// Standard output of a short helper program.
std::string output_of(const std::vector<std::string>& argv) {
  process::Command cmd(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  return testing::program_output(std::move(cmd));
}

TEST(PageBridge, TheTableDecidesBeforeTheHubAndEveryCallGetsOneReply) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, kBridgeService);
  EXPECT_EQ(page_call(app, "capture", kTrayPage, "open_main"), refused("open_main"));
  // Granted to no page: the remote app's video pages delete no project files and no voice.
  const std::pair<const char*, Json> ungranted[] = {{"video_delete_project_files", {{"projectId", "p"}}},
                                                    {"voice_profile_delete", {{"lang", "en"}}}};
  for (const auto& [command, args] : ungranted)
    for (const char* window : {"main", "tray", "capture", "computer-indicator", "deploy-command"})
      for (const char* url : {kTrayPage, kVideoPage})
        EXPECT_EQ(page_call(app, window, url, command, args), refused(command)) << command << " " << window << " " << url;
  // The remote app's video pages reach the hub; elsewhere in the app, or over plain HTTP, not.
  const Json render_status = page_call(app, "main", kVideoPage, "video_render_status");
  EXPECT_EQ(render_status["ok"], true) << render_status;
  EXPECT_TRUE(render_status["value"].contains("available")) << render_status;
  EXPECT_EQ(page_call(app, "main", "https://app.corvessa.com/dashboard", "video_status"), refused("video_status"));
  EXPECT_EQ(page_call(app, "main", "http://app.corvessa.com/dashboard/talk/videos", "video_status"),
            refused("video_status"));
  // The hub's argument rules, through a page.
  EXPECT_EQ(page_call(app, "tray", kTrayPage, "queue_retry")["error"], "invalid args `id` for command `queue_retry`: command queue_retry missing required key id");
  EXPECT_EQ(page_call(app, "tray", kTrayPage, "queue_retry", {{"id", 5}})["error"],
            "invalid args `id` for command `queue_retry`: invalid type: integer `5`, expected a string");
  // A landed body answers; the shell's own event commands are served by the shell.
  EXPECT_EQ(page_call(app, "tray", kTrayPage, "open_main"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(page_call(app, "tray", kTrayPage, "plugin:event|listen", {{"event", "queue-changed"}})["value"].is_number());
  EXPECT_EQ(page_call(app, "computer-indicator", kTrayPage, "plugin:event|emit", {{"event", "x"}}),
            refused("plugin:event|emit"));
  // The main window shows the remote app: it hears no events, even one a tray page emits.
  EXPECT_EQ(page_call(app, "tray", kTrayPage, "plugin:event|emit", {{"event", "queue-changed"}})["ok"], true);
  EXPECT_EQ(app.request({{"op", "events"}})["events"], Json::array());
  EXPECT_EQ(app.request({{"op", "state"}})["replies"], 30);
}

TEST(PageBridge, LocalPagesCarryThePolicyWithAFreshNonceAndTheScriptDigests) {
  const stdfs::path dist = stdfs::path(testing::desktop_bin_dir()) / "pages/dist";
  std::set<std::string> files;
  for (const auto& e : stdfs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.insert(stdfs::relative(e.path(), dist).string());
  ASSERT_EQ(files.size(), 13u);
  std::vector<std::string> scripts;
  const auto asset = ::testing::MatchesRegex(
      R"(assets/(index|capture|deploy|indicator|loadfail|styles|modulepreload-polyfill)-[A-Za-z0-9_-]{8}\.(js|css))");
  for (const auto& f : files) {
    if (f.ends_with(".html")) continue;
    EXPECT_THAT(f, asset);
    if (f.ends_with(".js")) scripts.push_back(f);
  }
  EXPECT_EQ(scripts.size(), 7u);
  for (const char* page : {"index.html", "capture.html", "deploy.html", "indicator.html", "loadfail.html"})
    EXPECT_TRUE(files.contains(page)) << page;
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("assets/styles-"); }), 2);

  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, kBridgeService);
  auto page = app.request({{"op", "page"}, {"path", "/index.html"}});
  ASSERT_EQ(page["status"], 200) << page;
  const std::string policy = page["headers"]["Content-Security-Policy"];
  const std::string start =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
      "http://ipc.localhost; script-src 'self' 'nonce-";
  ASSERT_TRUE(policy.starts_with(start)) << policy;
  std::string nonce = policy.substr(start.size(), policy.find('\'', start.size()) - start.size());
  EXPECT_GE(nonce.size(), 22u);
  for (const auto& s : scripts) {
    auto digest = output_of({"sh", "-c", "openssl dgst -sha256 -binary \"$1\" | base64", "sh", (dist / s).string()});
    ASSERT_FALSE(digest.empty());
    digest.pop_back();  // the line break
    EXPECT_NE(policy.find("'sha256-" + digest + "'"), std::string::npos) << s;
  }
  // Five 'self', 'unsafe-inline', the nonce and the seven digests.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), '\'') / 2, 14);
  const std::string body = page["body"];
  EXPECT_NE(body.find("<title>Corvessa tray</title>"), std::string::npos);
  EXPECT_NE(body.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_EQ(body.find("__CORVESSA_CSP_NONCE__"), std::string::npos);

  auto again = app.request({{"op", "page"}, {"path", "/index.html"}});
  EXPECT_NE(again["headers"]["Content-Security-Policy"], policy);
  EXPECT_EQ(app.request({{"op", "page"}, {"path", "/indicator.html"}})["body"].get<std::string>().find(
                "<body style=\"background:#171717\">") != std::string::npos,
            true);
  EXPECT_EQ(app.request({{"op", "page"}, {"path", "/secret.txt"}})["status"], 404);
}

}  // namespace
}  // namespace pellakin::desktop
