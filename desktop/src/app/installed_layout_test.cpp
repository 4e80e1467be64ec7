// The program as a user installs it: `cmake --install` of this build tree into a scratch root
// lays out the whole layout, and the installed desktop program, started through its link in
// bin/, starts the installed engine beside its real executable, which answers ready; its Start
// at login names that link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/hex.hpp"
#include "base/fs/files.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/fake_tray_host.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::eventually;
using pellakin::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr const char* kPrefix = "usr/local";

bool is_executable_file(const stdfs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The child processes of `parent` with their executables.
std::vector<std::pair<pid_t, stdfs::path>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, stdfs::path>> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat_text = fs::read_file_if_exists(entry.path() / "stat");
    if (!stat_text || !*stat_text) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    const auto close = (*stat_text)->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf((*stat_text)->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::error_code link_ec;
    auto exe = stdfs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec) out.emplace_back(static_cast<pid_t>(std::stoi(name)), exe);
  }
  return out;
}

std::vector<stdfs::path> files_below(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> service_route(const testing::FakeRequest& r) {
  const auto path = r.target.substr(0, r.target.find('?'));
  if (path == "/api/v1/whoami")
    return testing::FakeService::answer(200, "application/json", R"({"business_id":"b","user":{"id":"u"}})");
  if (path == "/api/v1/notifications")
    return testing::FakeService::answer(200, "application/json", R"({"unread_count":0,"items":[]})");
  if (path == "/api/v1/projects") return testing::FakeService::answer(200, "application/json", "[]");
  return testing::FakeService::answer(404, "application/json", "{}");
}

TEST(InstalledLayout, InstallLaysOutBothProgramsAndTheDesktopStartsTheInstalledEngine) {
  TempDir scratch;
  const auto root = scratch.path() / "root";
  const auto build_dir = stdfs::path(testing::desktop_bin_dir()).parent_path();
  process::Command install("cmake");
  install.args({"--install", build_dir.string(), "--prefix", std::string("/") + kPrefix});
  install.env("DESTDIR", root.string());
  auto installed = rt::block_on(process::command_output(std::move(install), std::chrono::seconds(240)));
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(installed->code, std::optional<int32_t>(0)) << installed->err;

  const auto prefix = root / kPrefix;
  const auto programs = prefix / "lib/corvessa";
  for (const char* program : {"corvessa-desktop", "pellakin"}) {
    const auto link = prefix / "bin" / program;
    ASSERT_TRUE(stdfs::is_symlink(link)) << link;
    // Relative, so the layout holds wherever the prefix is (and from a DESTDIR).
    EXPECT_EQ(stdfs::read_symlink(link), stdfs::path("../lib/corvessa") / program);
    EXPECT_TRUE(is_executable_file(link)) << link;
  }
  for (const char* file : {"corvessa-desktop", "pellakin", "pk-sandbox-exec", "pellakin-helpers/agent-desktop",
                           "pellakin-helpers/agent-desktop-macos-helper", "pellakin-helpers/pk-screencapture",
                           "pellakin-helpers/pk-sips", "pellakin-helpers/pk-open"})
    EXPECT_TRUE(is_executable_file(programs / file)) << file;
  // The speech libraries come with the build that lays them out, and then are installed too.
  if (stdfs::exists(build_dir / "desktop/speech")) {
    EXPECT_TRUE(stdfs::is_directory(programs / "speech"));
  }
  const auto entry = pellakin::testing::read_file(prefix / "share/applications/app.corvessa.desktop.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/corvessa;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=app.corvessa.desktop\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=corvessa-desktop %u\n"), std::string::npos) << entry;
  EXPECT_TRUE(stdfs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/app.corvessa.desktop.svg"));

  // Signed in, with a runner credential: the engine starts at launch.
  const auto home = scratch.path() / "home";
  testing::DesktopSession session(home);
  ASSERT_EQ(session.error(), "");
  testing::SecretServiceSession keyring(scratch.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  // On the program's session bus, which is the keyring's.
  testing::TrayHost host(session, keyring.bus_address());
  ASSERT_TRUE(host.started());
  for (const auto& [account, value] : std::vector<std::pair<std::string, std::string>>{
           {"api-token", R"({"token":"tok-session-9","expires_at":"2999-01-01T00:00:00Z"})"}, {"runner-token", "rt-1"}})
    for (const auto& [name, secret] :
         std::vector<std::pair<std::string, std::string>>{{account, hex_lower(value)}, {"moved-" + account, "31"}})
      ASSERT_TRUE(keyring
                      .secret_tool({"store", "--label=x", "xdg:schema", "org.freedesktop.Secret.Generic", "service",
                                    kTokensService, "account", name},
                                   secret)
                      .status.success());
  testing::FakeService service(service_route);

  process::Command cmd((prefix / "bin/corvessa-desktop").string());
  cmd.arg("--hidden");
  session.apply(cmd);
  keyring.apply(cmd);
  cmd.env("HOME", home.string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME").env_remove("XDG_CONFIG_HOME");
  cmd.env("CORVESSA_SERVICE_URL", service.url());
  cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  const auto installed_files = files_below(root);
  auto app = cmd.spawn();
  ASSERT_TRUE(app) << app.error();

  const auto log_file = home / ".local/state/app.corvessa.desktop/desktop.log";
  auto log_has = [&](const std::string& text) {
    return eventually([&] { return pellakin::testing::read_file(log_file).find(text) != std::string::npos; });
  };
  ASSERT_TRUE(log_has("engine: starting " + (programs / "pellakin").string())) << pellakin::testing::read_file(log_file);
  ASSERT_TRUE(log_has("engine: ready (version ")) << pellakin::testing::read_file(log_file);
  std::vector<std::pair<pid_t, stdfs::path>> engines;
  EXPECT_TRUE(eventually([&] {
    engines.clear();
    for (auto& child : children_of(app->pid()))
      if (child.second.filename() == "pellakin") engines.push_back(child);
    return !engines.empty();
  }));
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0].second, programs / "pellakin");

  // Start at login from the tray names the link in bin/, the path an upgrade keeps.
  ASSERT_TRUE(host.ask("wait").contains("item"));
  EXPECT_TRUE(eventually([&] {
    const Json menu = host.ask("menu");
    for (const auto& row : menu["rows"])
      if (row.value("label", "") == "Start at login") return true;
    return false;
  }));
  const Json clicked = host.ask("click Start at login");
  ASSERT_EQ(clicked["ok"], true) << clicked;
  const auto autostart = home / ".config/autostart/app.corvessa.desktop.desktop";
  ASSERT_TRUE(eventually([&] { return stdfs::exists(autostart); }));
  EXPECT_NE(pellakin::testing::read_file(autostart).find("\nExec=" + (prefix / "bin/corvessa-desktop").string() +
                                                         " --hidden\n"),
            std::string::npos)
      << pellakin::testing::read_file(autostart);

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
  // The first start wrote nothing into the installation.
  EXPECT_EQ(files_below(root), installed_files);
}

}  // namespace
}  // namespace pellakin::desktop
