// Browser profiles and their cookie import in a real data folder, with scripted browser tools.
#include "engine/src/computer/browser_profiles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/src/computer/cookie_import.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::computer {
namespace {

using pellakin::testing::read_file;

struct ProfilesFixture : ::testing::Test {
  ProfilesFixture() {
    engine.add_agent("a1");
    engine.add_agent("a2");
    engine.add_agent("a3");
    engine.core()->child_path.with([&](auto& p) { p = (engine.dir() / "bin").string() + ":/usr/bin:/bin"; });
  }
  ~ProfilesFixture() override { set_cookie_import_limit(std::chrono::seconds(60)); }
  std::filesystem::path profiles() { return engine.core()->data_dir / "browser-profiles"; }
  Result<std::string> call(const std::string& name, const Json& args) { return engine.call(name, json::write(args)); }
  Json ok(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? json::parse(*r).value() : Json();
  }
  // A scripted vorn on the engine's search path.
  void vorn(const std::string& body, const std::string& file = "bin/vorn") {
    engine.dir().write(file, "#!/bin/sh\n" + body + "\n", 0755);
  }
  pellakin::testing::TestEngine engine{"data"};
};

TEST_F(ProfilesFixture, NameRule) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {{std::string(32, 'a'), true}, {std::string(33, 'a'), false}, {"", false},   {"-", true},
               {"a-", true},                 {"x9-y", true},                  {"Work", false}, {"my_profile", false},
               {"a.b", false},               {"\xc3\xa9", false},             {"a b", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(bool(check_browser_profile_name(c.name)), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(call("create_browser_profile", {{"name", c.name}}).error(), "Invalid profile name");
    }
  }
}

TEST_F(ProfilesFixture, CreateListAndSizes) {
  EXPECT_EQ(*call("list_browser_profiles", Json::object()), "[]");
  engine.dir().write("data/browser-profiles", "not a folder");
  EXPECT_EQ(call("list_browser_profiles", Json::object()).error(), "Not a directory (os error 20)");
  std::filesystem::remove(profiles());
  auto made = ok("create_browser_profile", {{"name", "b"}});
  EXPECT_EQ(made["name"], "b");
  EXPECT_EQ(made["path"], (profiles() / "b").string());
  EXPECT_EQ(made["bytes"], 0);
  EXPECT_GT(made["createdAt"].get<int64_t>(), 1'600'000'000'000);
  EXPECT_EQ(json::write(made).rfind(R"({"name":"b","path":")" + (profiles() / "b").string() + R"(","bytes":0,"createdAt":)", 0), 0u);
  EXPECT_EQ(call("create_browser_profile", {{"name", "b"}}).error(), "Browser profile already exists");
  engine.dir().write("data/browser-profiles/c", "plain file");
  EXPECT_EQ(call("create_browser_profile", {{"name", "c"}}).error(), "Browser profile already exists");

  // Sizes: files at any depth; a link to a large file counts nothing.
  ok("create_browser_profile", {{"name", "a"}});
  engine.dir().write("data/browser-profiles/a/ten", "0123456789");
  engine.dir().write("data/browser-profiles/a/sub/five", "01234");
  auto big = engine.dir().write("big", std::string(4096, 'x'));
  std::filesystem::create_symlink(big, profiles() / "a" / "link");
  std::filesystem::create_directory(profiles() / "Ab");
  std::filesystem::create_directory(profiles() / ".hidden");
  std::filesystem::create_directory_symlink(profiles() / "a", profiles() / "x");

  auto list = ok("list_browser_profiles", Json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_EQ(list[0]["bytes"], 15);
  EXPECT_EQ(list[1]["name"], "b");

  EXPECT_EQ(call("set_agent_browser_profile", {{"agentId", "a1"}, {"name", "x"}}).error(), "Unknown browser profile");
  EXPECT_EQ(call("set_agent_browser_profile", {{"agentId", "nobody"}, {"name", "a"}}).error(), "agent not found");
  EXPECT_EQ(call("set_agent_browser_profile", {{"agentId", "a1"}, {"name", ""}}).error(), "Invalid profile name");
}

TEST_F(ProfilesFixture, DeleteDetachesEveryAgent) {
  ok("create_browser_profile", {{"name", "work"}});
  ok("create_browser_profile", {{"name", "home"}});
  EXPECT_EQ(ok("set_agent_browser_profile", {{"agentId", "a1"}, {"name", "work"}})["browserProfile"], "work");
  ok("set_agent_browser_profile", {{"agentId", "a2"}, {"name", "work"}});
  ok("set_agent_browser_profile", {{"agentId", "a3"}, {"name", "home"}});
  engine.dir().write("data/browser-profiles/work/Cookies", "c");
  engine.clear_events();

  EXPECT_EQ(*call("delete_browser_profile", {{"name", "work"}}), "null");
  auto events = engine.events("agent://agent");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_TRUE(e["browserProfile"].is_null());
  EXPECT_FALSE(std::filesystem::exists(profiles() / "work"));
  EXPECT_EQ(engine.scalar("SELECT group_concat(id || '=' || IFNULL(browser_profile, '-')) FROM agents"),
            "a1=-,a2=-,a3=home");
  EXPECT_EQ(call("delete_browser_profile", {{"name", "work"}}).error(), "Unknown browser profile");

  // Clearing looks at no folder.
  engine.clear_events();
  EXPECT_TRUE(ok("set_agent_browser_profile", {{"agentId", "a3"}, {"name", nullptr}})["browserProfile"].is_null());
  EXPECT_EQ(engine.events("agent://agent").size(), 1u);
  EXPECT_EQ(*call("delete_browser_profile", {{"name", "home"}}), "null");
  EXPECT_TRUE(engine.events("agent://agent").size() == 1u);
}

TEST_F(ProfilesFixture, CookieImportRunsTheTool) {
  ok("create_browser_profile", {{"name", "work"}});
  auto jar = engine.dir().write("jar.txt", "# Netscape HTTP Cookie File\n");
  auto args = engine.dir() / "args";
  vorn("printf '%s\\n' \"$@\" > " + args.string() + "\nprintf 'cookies' > \"$3/Cookies\"\nexit 0");
  auto done = ok("import_browser_cookies", {{"name", "work"}, {"cookieJar", jar.string()}});
  EXPECT_EQ(done["bytes"], 7);
  EXPECT_EQ(read_file(args), "import\n--profile-dir\n" + (profiles() / "work").string() + "\n--cookie-jar\n" +
                                 jar.string() + "\n");

  struct {
    std::string name;
    std::string jar;
    std::string want;
  } refused[] = {
      {"Work", "/nowhere", "Invalid profile name"},
      {"gone", "/nowhere", "Unknown browser profile"},
      {"work", "/nowhere", "Cookie jar not found"},
      {"work", engine.dir().path().string(), "Cookie jar not found"},
      // The engine's own files are never a cookie jar.
      {"work", (engine.core()->data_dir / "pellakin.sqlite3").string(), "Cookie jar not found"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(call("import_browser_cookies", {{"name", c.name}, {"cookieJar", c.jar}}).error(), c.want) << c.jar;
}

TEST_F(ProfilesFixture, CookieImportFailures) {
  ok("create_browser_profile", {{"name", "work"}});
  auto jar = engine.dir().write("jar.txt", "x");
  Json args = {{"name", "work"}, {"cookieJar", jar.string()}};

  // 400 bytes of complaint: cut to 300, never inside a character.
  vorn("printf '" + std::string(400, 'e') + "' >&2; exit 3");
  EXPECT_EQ(call("import_browser_cookies", args).error(), "Cookie import failed: " + std::string(300, 'e'));
  vorn("printf '" + std::string(299, 'e') + "\\303\\251tail' >&2; exit 1");
  EXPECT_EQ(call("import_browser_cookies", args).error(), "Cookie import failed: " + std::string(299, 'e'));
  vorn("echo complaint on stdout; exit 1");
  EXPECT_EQ(call("import_browser_cookies", args).error(), "Cookie import failed: ");
  // No secret of the engine reaches the tool or comes back from it.
  rt::register_secrets(std::string("cookie-secret-42"));
  ::setenv("PK_TEST_HELD_SECRET", "cookie-secret-42", 1);
  ::setenv("CORVESSA_RUNNER_TOKEN", "tok", 1);
  vorn("echo \"[${PK_TEST_HELD_SECRET}][${CORVESSA_RUNNER_TOKEN}] cookie-secret-42\" >&2; exit 1");
  EXPECT_EQ(call("import_browser_cookies", args).error(), "Cookie import failed: [][] [REDACTED]");
  ::unsetenv("PK_TEST_HELD_SECRET");
  ::unsetenv("CORVESSA_RUNNER_TOKEN");

  set_cookie_import_limit(std::chrono::milliseconds(300));
  vorn("exec sleep 600");
  EXPECT_EQ(call("import_browser_cookies", args).error(), "Cookie import timed out");

  // The program: the browserPath setting only with the vorn browser.
  engine.exec("INSERT INTO settings (key, value) VALUES ('browser', 'vorn'), ('browserPath', '/no/vorn')");
  EXPECT_EQ(call("import_browser_cookies", args).error(), "vorn is not installed");
  vorn("exit 0", "tools/my-vorn");
  engine.exec_args("UPDATE settings SET value = ?1 WHERE key = 'browserPath'", (engine.dir() / "tools/my-vorn").string());
  EXPECT_TRUE(call("import_browser_cookies", args));
  engine.exec("UPDATE settings SET value = 'none' WHERE key = 'browser'");
  std::filesystem::remove(engine.dir() / "bin/vorn");
  EXPECT_EQ(call("import_browser_cookies", args).error(), "vorn is not installed");
}

}  // namespace
}  // namespace pellakin::computer
