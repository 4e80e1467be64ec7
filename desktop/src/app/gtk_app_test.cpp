// The product program on its GTK shell, in a desktop session of its own: the main window maps
// with the service's page in it, and a second start hands over to the running one, a link included.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"
#include "base/testing/session_bus.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/store/folder_lock.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
namespace stdfs = std::filesystem;

// A peer on 127.0.0.1 that answers every request with one HTML page.
testing::FakeService::Route one_page(std::string body) {
  return [body = std::move(body)](const testing::FakeRequest&) -> std::optional<std::string> {
    return testing::FakeService::answer(200, "text/html", body);
  };
}

process::Command desktop_command(const testing::DesktopSession& session, const TempDir& home, int port) {
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-desktop");
  session.apply(cmd);
  cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME");
  cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:" + std::to_string(port));
  // Xvfb has no GPU; the sanitiser's leak report would fault GTK's caches at exit.
  cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  return cmd;
}

// Lines of a child's standard output until one starts with `prefix` (or the time is up).
std::vector<std::string> lines_until(int fd, const std::string& prefix, std::chrono::seconds limit) {
  std::vector<std::string> lines;
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto eol = buffer.find('\n'); eol != std::string::npos; eol = buffer.find('\n')) {
      lines.push_back(buffer.substr(0, eol));
      buffer.erase(0, eol + 1);
      if (lines.back().starts_with(prefix)) return lines;
    }
  }
  return lines;
}

// Started where there is no display, it says so and ends instead of the toolkit aborting it: on
// standard error, in its log and, for a user who started it from a launcher, in a notification.
TEST(GtkApp, WithoutADisplayItSaysSoAndEnds) {
  TempDir home;
  auto bus = pellakin::testing::start_bare_session_bus(home / "bus");
  ASSERT_TRUE(bus) << bus.error();
  const std::string address = "unix:path=" + (home / "bus").string();
  const auto record = home / "notifications.jsonl";
  process::Command fake("/usr/bin/python3");
  fake.arg((stdfs::path(__FILE__).parent_path() / "../../testing/fake_notifications.py").string()).arg(record.string());
  fake.env("DBUS_SESSION_BUS_ADDRESS", address);
  fake.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto service = fake.spawn();
  ASSERT_TRUE(service) << service.error();
  ASSERT_EQ(lines_until(service->stdout_pipe().get(), "ready", std::chrono::seconds(30)).back(), "ready");

  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-desktop");
  cmd.env("HOME", home.path().string()).env_remove("DISPLAY").env_remove("WAYLAND_DISPLAY");
  cmd.env_remove("XDG_STATE_HOME").env("DBUS_SESSION_BUS_ADDRESS", address);
  cmd.env("ASAN_OPTIONS", "detect_leaks=0");
  auto done = rt::block_on(process::command_output(std::move(cmd), std::chrono::seconds(60)));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->code, std::optional<int32_t>(1)) << done->err;
  const std::string why = "Corvessa cannot open the display: start it in a graphical session (DISPLAY is not set).";
  EXPECT_NE(done->err.find(why), std::string::npos) << done->err;
  EXPECT_NE(pellakin::testing::read_file(home / ".local/state/app.corvessa.desktop/desktop.log")
                .find("could not start: " + why),
            std::string::npos);
  const auto told = pellakin::testing::read_file(record);
  ASSERT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
  EXPECT_EQ(json::parse(told).value_or(Json()),
            (Json{{"app", "app.corvessa.desktop"}, {"title", "Corvessa could not start"}, {"body", why}}));
  ::kill(service->pid(), SIGTERM);
  (void)service->wait();
}

// A start that cannot set up (its data folder on a full disk) puts its reason on the screen, for
// a user who started it from the launcher, and ends once that dialog is closed.
TEST(GtkApp, AStartThatCannotSetUpShowsWhyUntilItsDialogIsClosed) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::SmallFileSystem disk(home / ".local/share/app.corvessa.desktop", 1u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  disk.fill();
  auto app = desktop_command(session, home, 9).spawn();
  ASSERT_TRUE(app) << app.error();
  std::string dialog;
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] {
        dialog = session.output({"xdotool", "search", "--onlyvisible", "--name", "^Corvessa could not start$"});
        while (!dialog.empty() && dialog.back() == '\n') dialog.pop_back();
        return !dialog.empty();
      },
      std::chrono::seconds(60)));
  auto running = app->try_wait();
  EXPECT_TRUE(running && !*running);  // waits for the dialog
  session.output({"xdotool", "windowactivate", "--sync", dialog, "key", "Return"});
  auto ended = app->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
}

TEST(GtkApp, MainWindowShowsTheDashboardAndASecondStartHandsOver) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::FakeService server(
      one_page("<html><body style=\"margin:0;background:#cc0033\"><h1>Dashboard</h1></body></html>"));
  auto first = desktop_command(session, home, server.port()).spawn();
  ASSERT_TRUE(first) << first.error();

  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return !session.output({"xdotool", "search", "--name", "^Corvessa$"}).empty(); }));
  // Not blank: the middle of the window holds the page's own colour.
  auto shot = (home / "shot.png").string();
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    session.output({"import", "-window", "root", shot});
    return session.output({"convert", shot, "-format", "%[pixel:p{640,450}]", "info:"}) == "srgb(204,0,51)";
  }));

  auto second = desktop_command(session, home, server.port()).spawn();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait()->code, 0);
  auto log = home / ".local/state/app.corvessa.desktop/desktop.log";
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return pellakin::testing::read_file(log).find("INFO  corvessa_desktop_lib] second launch: showing the main window") !=
           std::string::npos;
  }));

  // A corvessa: link, as the menu entry passes it, reaches the running program; a stray word is
  // refused before it could be handed over.
  auto stray = desktop_command(session, home, server.port());
  stray.arg("foo");
  auto refused = stray.spawn();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->wait()->code, 2);
  auto link = desktop_command(session, home, server.port());
  link.arg("corvessa://elsewhere");
  auto linked = link.spawn();
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->wait()->code, 0);
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return pellakin::testing::read_file(log).find("INFO  corvessa_desktop_lib] deep link: ignored (not a connect callback)") !=
           std::string::npos;
  }));

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait()->code, 0);
}

// A running copy that begins its quit just after a start found it on the bus: it owns the
// program's name and holds its data folder, and once asked for its actions or handed the start's
// arguments it leaves the bus without answering, then lets go of the folder (its process ends).
class QuittingCopy {
 public:
  enum class Leaves { at_actions, at_arguments };
  QuittingCopy(const std::string& bus_address, const stdfs::path& data, Leaves leaves) : leaves_(leaves) {
    stdfs::create_directories(data);
    lock_.emplace();
    auto taken = FolderLock::take(data, *lock_);
    if (!taken || *taken != FolderLock::Outcome::held) {
      error_ = "could not lock the data folder";
      return;
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, bus_address, ready = std::move(ready)]() mutable {
      g_main_context_push_thread_default(context_);
      ready.set_value(join_bus(bus_address));
      g_main_loop_run(loop_);
      if (bus_) g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    error_ = started.get();
  }
  ~QuittingCopy() {
    if (!loop_) return;
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  const std::string& error() const { return error_; }
  bool handed() const { return handed_; }

 private:
  std::string join_bus(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) return take(error);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "app.corvessa.desktop", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) return take(error);
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    if (answer != 1) return "the name was not ours";
    // What a start asks first: the running copy's actions; then it hands over its arguments.
    if (leaves_ == Leaves::at_arguments) {
      GSimpleActionGroup* actions = g_simple_action_group_new();
      const bool exported = g_dbus_connection_export_action_group(bus_, kPath, G_ACTION_GROUP(actions), &error);
      g_object_unref(actions);
      if (!exported) return take(error);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        leaves_ == Leaves::at_arguments
            ? "<node><interface name='org.gtk.Application'><method name='CommandLine'>"
              "<arg type='o' direction='in'/><arg type='aay' direction='in'/><arg type='a{sv}' direction='in'/>"
              "<arg type='i' direction='out'/></method></interface></node>"
            : "<node><interface name='org.gtk.Actions'><method name='DescribeAll'>"
              "<arg type='a{s(bgav)}' direction='out'/></method></interface></node>",
        &error);
    if (!node) return take(error);
    static const GDBusInterfaceVTable vtable{&QuittingCopy::on_call, nullptr, nullptr, {}};
    const guint id = g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    return id ? "" : take(error);
  }
  static std::string take(GError* error) {
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    return text;
  }
  static void on_call(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<QuittingCopy*>(data);
    self->handed_ = true;
    // Never answered: the quit has begun.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(invocation);
    self->lock_.reset();
  }

  static constexpr const char* kPath = "/app/corvessa/desktop";
  Leaves leaves_;
  std::optional<FolderLock> lock_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> handed_{false};
  std::string error_;
};

// Handed to a copy that then quits without answering (asked for its actions, or given the
// arguments), a start waits for that copy to let go of the data folder and starts itself, rather
// than ending with a failure.
TEST(GtkApp, AStartHandedToACopyThatQuitsUnansweringStartsOnceItHasGone) {
  for (auto leaves : {QuittingCopy::Leaves::at_actions, QuittingCopy::Leaves::at_arguments}) {
    SCOPED_TRACE(leaves == QuittingCopy::Leaves::at_actions ? "at the actions" : "at the arguments");
    TempDir home;
    testing::DesktopSession session(home.path());
    ASSERT_EQ(session.error(), "");
    testing::FakeService server(one_page("<html><body><h1>Dashboard</h1></body></html>"));
    QuittingCopy quitting(session.bus_address(), home / ".local/share/app.corvessa.desktop", leaves);
    ASSERT_EQ(quitting.error(), "");

    const auto terminal = home.write("terminal.txt", "");
    auto second = desktop_command(session, home, server.port()).output_to_file(terminal.string()).spawn();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(pellakin::testing::eventually([&] { return quitting.handed(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return !session.output({"xdotool", "search", "--name", "^Corvessa$"}).empty(); },
        std::chrono::seconds(60)));
    auto running = second->try_wait();
    EXPECT_TRUE(running && !*running);
    const auto log = pellakin::testing::read_file(home / ".local/state/app.corvessa.desktop/desktop.log");
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;
    ::kill(second->pid(), SIGTERM);
    EXPECT_EQ(second->wait()->code, 0);
    // The unanswered first try is no failure of this start: the user sees no error for it.
    const auto shown = pellakin::testing::read_file(terminal);
    EXPECT_EQ(shown.find("GDBus"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("ERROR"), std::string::npos) << shown;
  }
}

// Every file of a folder with its bytes, names relative to it.
std::map<std::string, std::string> folder_files(const stdfs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[stdfs::relative(entry.path(), folder).string()] = pellakin::testing::read_file(entry.path());
  return files;
}

// A second copy on the same data folder from another login (another session bus, so the bus
// cannot hand it over) says so and ends without writing: the first copy's queued captures stay
// on disk and in its tray, and only the first copy ever registered a run in the time database.
TEST(GtkApp, ASecondCopyFromAnotherSessionBusSaysSoAndLeavesTheDataFolderAlone) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  home.write(".local/share/app.corvessa.desktop/time_settings.json", R"({"enabled":true})");
  auto own_bus = pellakin::testing::start_bare_session_bus(home / "first-bus");
  ASSERT_TRUE(own_bus) << own_bus.error();
  testing::ScriptedApp first(home.path(), {"--hidden"},
                             {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "first-bus").string()}});
  ASSERT_EQ(first.started_error(), "");
  const auto log = home / ".local/state/app.corvessa.desktop/desktop.log";
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return pellakin::testing::read_file(log).find("time tracking on") != std::string::npos; }));
  for (const char* text : {"Fix door", "link: example.com/a read later"})
    ASSERT_EQ(first.request(testing::tray_call("capture", {{"text", text}}))["value"]["status"], "queued");
  const auto data = home / ".local/share/app.corvessa.desktop";
  // The tracker's beat writes the time database meanwhile: the other files are compared whole.
  auto before = folder_files(data);
  std::erase_if(before, [](const auto& file) { return file.first.starts_with("time.db"); });
  const auto log_before = pellakin::testing::read_file(log);

  auto second = desktop_command(session, home, 9);
  auto done = rt::block_on(process::command_output(std::move(second), std::chrono::seconds(120)));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->code, std::optional<int32_t>(1)) << done->err;
  EXPECT_NE(done->err.find("Corvessa is already running for " + data.string() + " in another session"),
            std::string::npos)
      << done->err;

  auto after = folder_files(data);
  std::erase_if(after, [](const auto& file) { return file.first.starts_with("time.db"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(pellakin::testing::read_file(log).substr(0, log_before.size()), log_before);
  EXPECT_EQ(pellakin::testing::read_file(log).find("already running"), std::string::npos);
  const Json status = first.request(testing::tray_call("queue_status"));
  EXPECT_EQ(status["value"]["queued"], 2) << status;
  first.request({{"op", "quit"}});
  EXPECT_EQ(first.wait().code, 0);
  EXPECT_EQ(testing::sqlite3_query(data / "time.db", "SELECT count(*) FROM app_run"), "1");
  EXPECT_EQ(testing::sqlite3_query(data / "time.db", "SELECT count(*) FROM presence WHERE cause = 'crash'"), "0");
  const Json saved = json::parse(pellakin::testing::read_file(data / "queue.json")).value();
  EXPECT_EQ(saved["items"].size(), 2u) << saved;
}

// The frame posts to the native handler itself (it gets no bridge) and tells its parent what
// came back.
constexpr const char* kFramePage = R"(<!doctype html><html><body><script>
const tell = (r) => parent.postMessage(r, "*");
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvessa;
if (!h) tell({ bridge: typeof window.__corvessa, err: "no handler" });
else h.postMessage(JSON.stringify({ token: "", command: "probe_ping", args: {} }))
  .then((v) => tell({ bridge: typeof window.__corvessa, ok: v }), (e) => tell({ bridge: typeof window.__corvessa, err: String((e && e.message) || e) }));
</script></body></html>)";

// The tray page: listens, calls, waits for the event and the frame's word, then reports.
std::string tray_fixture(int frame_port) {
  return R"(<!doctype html><html><head><title>probe</title></head><body>
<iframe src="http://127.0.0.1:)" + std::to_string(frame_port) + R"(/frame.html"></iframe>
<script nonce="__CORVESSA_CSP_NONCE__">
(async () => {
  const result = {};
  let done = false;
  const finish = () => {
    if (done || !("frame" in result) || !("event" in result) || !("refused" in result)) return;
    done = true;
    window.__corvessa.invoke("probe_report", result);
  };
  window.addEventListener("message", (m) => { result.frame = m.data; finish(); });
  await window.__corvessa.listen("probe-event", (e) => { result.event = e.payload; finish(); });
  result.top = await window.__corvessa.invoke("probe_ping", { a: 1 });
  result.refused = await window.__corvessa.invoke("open_main", {}).then(() => "answered", (e) => e);
  finish();
})();
</script></body></html>)";
}


// The bridge probe in the session over the fixture pages in `pages`, its output piped.
Result<process::Child> start_probe(const testing::DesktopSession& session, const TempDir& home,
                                   const std::string& pages, const std::string& policy) {
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-bridge-probe");
  cmd.arg(pages).arg(policy);
  session.apply(cmd);
  cmd.env("HOME", home.path().string()).env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  return cmd.spawn();
}

TEST(GtkApp, ALocalPageCallsThroughTheBridgeAndAFrameOfAnotherOriginIsRefused) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::FakeService frame(one_page(kFramePage));  // another origin than the local pages
  auto pages = home / "pages";
  stdfs::create_directories(pages);
  ASSERT_TRUE(fs::write_file_atomic(pages / "index.html", tray_fixture(frame.port())));

  auto probe = start_probe(session, home, pages.string(), "default-src 'self'; frame-src http://127.0.0.1:*");
  ASSERT_TRUE(probe) << probe.error();
  auto lines = lines_until(probe->stdout_pipe().get(), "report ", std::chrono::seconds(60));
  ::kill(probe->pid(), SIGTERM);
  (void)probe->wait();

  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(lines.back().starts_with("report ")) << ::testing::PrintToString(lines);
  auto report = Json::parse(lines.back().substr(7));
  EXPECT_EQ(report["top"], (Json{{"pong", true}}));
  EXPECT_EQ(report["event"], (Json{{"n", 1}}));
  EXPECT_EQ(report["refused"], "Command open_main not allowed by ACL");
  EXPECT_EQ(report["frame"]["bridge"], "undefined");
  EXPECT_EQ(report["frame"]["err"], "Command probe_ping not allowed by ACL") << report;
  // Only the top page's two calls reached the application's handler.
  std::vector<std::string> calls(lines.begin(), lines.end() - 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"call tray probe_ping {\"a\":1}", "call tray probe_report " +
                                                 json::write(report)}));
}

TEST(GtkApp, TheBuiltTrayPageRunsUnderThePagePolicy) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  auto probe = start_probe(session, home, testing::desktop_bin_dir() + "/pages/dist",
                           "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                           "connect-src 'self' ipc: http://ipc.localhost");
  ASSERT_TRUE(probe) << probe.error();
  // The page's script, its shared module and the bridge all ran: its first call arrived.
  auto lines = lines_until(probe->stdout_pipe().get(), "call ", std::chrono::seconds(60));
  ::kill(probe->pid(), SIGTERM);
  (void)probe->wait();
  EXPECT_EQ(lines, std::vector<std::string>{"call tray app_info {}"});
}

TEST(GtkApp, NotificationsGoToTheSystemServiceWithTheApplicationsName) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  auto record = home / "notifications.jsonl";
  process::Command fake("/usr/bin/python3");
  fake.arg((stdfs::path(__FILE__).parent_path() / "../../testing/fake_notifications.py").string()).arg(record.string());
  session.apply(fake);
  fake.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto service = fake.spawn();
  ASSERT_TRUE(service) << service.error();
  ASSERT_EQ(lines_until(service->stdout_pipe().get(), "ready", std::chrono::seconds(30)).back(), "ready");

  auto pages = home / "pages";
  stdfs::create_directories(pages);
  ASSERT_TRUE(fs::write_file_atomic(pages / "index.html", R"(<!doctype html><html><body>
<script nonce="__CORVESSA_CSP_NONCE__">
(async () => {
  const shown = [];
  for (const args of [{ title: "Voice note", body: "Saved" }, { title: "Voice note", body: "Saved" }, { title: "", body: "No title" }])
    shown.push(await window.__corvessa.invoke("probe_notify", args));
  window.__corvessa.invoke("probe_report", { shown });
})();
</script></body></html>)"));
  auto probe = start_probe(session, home, pages.string(), "default-src 'self'");
  ASSERT_TRUE(probe) << probe.error();
  auto lines = lines_until(probe->stdout_pipe().get(), "report ", std::chrono::seconds(60));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"(report {"shown":[null,null,null]})");
  // Each one stands alone, also two alike; a missing title is the product's name.
  std::vector<Json> seen;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    seen.clear();
    std::istringstream in(pellakin::testing::read_file(record));
    for (std::string line; std::getline(in, line);) seen.push_back(Json::parse(line));
    return seen.size() >= 3;
  }));
  std::multiset<std::string> got;
  for (const auto& n : seen) got.insert(json::write(n));
  EXPECT_EQ(got, (std::multiset<std::string>{
                     R"({"app":"app.corvessa.probe","title":"Voice note","body":"Saved"})",
                     R"({"app":"app.corvessa.probe","title":"Voice note","body":"Saved"})",
                     R"({"app":"app.corvessa.probe","title":"Corvessa probe","body":"No title"})"}));
  ::kill(probe->pid(), SIGTERM);
  (void)probe->wait();
  ::kill(service->pid(), SIGTERM);
  (void)service->wait();
}

// Where the lit kind button is: the bounding box of the emerald fill in a shot of the window.
std::string lit_button_box(const testing::DesktopSession& session, const std::string& window, const std::string& shot) {
  session.output({"import", "-window", window, shot});
  return session.output({"convert", shot, "-fill", "black", "+opaque", "srgb(5,150,105)", "-fill", "white", "-opaque",
                         "srgb(5,150,105)", "-format", "%@", "info:"});
}

TEST(GtkApp, QuickCaptureOpensOnceReadsTheKindAndQueuesWhileSignedOut) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  const auto data = home / ".local/share/app.corvessa.desktop";
  stdfs::create_directories(data);
  ASSERT_TRUE(fs::write_file_atomic(data / "settings.json", R"({"default_project_id":"p7"})"));
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-capture-window");
  session.apply(cmd);
  cmd.args({"--hidden"});
  cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME");
  cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9");
  cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto app = cmd.spawn();
  ASSERT_TRUE(app) << app.error();

  std::string window;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    window = session.output({"xdotool", "search", "--name", "^Quick capture$"});
    return !window.empty();
  }));
  while (!window.empty() && window.back() == '\n') window.pop_back();
  EXPECT_EQ(window.find('\n'), std::string::npos) << "more than one window: " << window;
  const auto geometry = session.output({"xdotool", "getwindowgeometry", window});
  EXPECT_NE(geometry.find("Geometry: 520x230"), std::string::npos) << geometry;

  // The page has drawn its kinds with Task lit; typing a note prefix lights Note, to its right.
  const auto shot = (home / "capture.png").string();
  // A box the size of one button ("46x20+17+59"); a page not drawn yet has none.
  auto button_left = [](const std::string& box) -> int {
    int w = 0, h = 0, x = 0, y = 0;
    if (std::sscanf(box.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) != 4 || w < 10 || w > 150 || h < 8 || h > 40)
      return -1;
    return x;
  };
  std::string task_box;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    task_box = lit_button_box(session, window, shot);
    return button_left(task_box) >= 0;
  })) << task_box;
  // Into the field itself; the first keys may come before the page has the keyboard, and
  // leading blanks are no part of what is read.
  session.output({"xdotool", "mousemove", "--window", window, "200", "30", "click", "1"});
  session.output({"xdotool", "type", "--delay", "40", "      note: idea"});
  std::string note_box;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    note_box = lit_button_box(session, window, shot);
    return button_left(note_box) > button_left(task_box) + 20;
  })) << task_box << " then " << note_box;

  // Enter while signed out: the note goes into the upload queue and the window closes.
  session.output({"xdotool", "key", "Return"});
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return pellakin::testing::read_file(data / "queue.json").find(R"("path": "/projects/p7/notes")") != std::string::npos;
  })) << pellakin::testing::read_file(data / "queue.json");
  EXPECT_NE(pellakin::testing::read_file(data / "queue.json").find(R"("content": "idea")"), std::string::npos);
  EXPECT_TRUE(pellakin::testing::eventually(
      [&] { return session.output({"xdotool", "search", "--name", "^Quick capture$"}).empty(); }));

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// The shortcuts are grabbed on the X server: Ctrl+Alt+Space from any window brings up Quick
// capture, one window however often it is pressed.
TEST(GtkApp, CtrlAltSpaceFromTheXServerOpensOneQuickCapture) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  auto cmd = desktop_command(session, home, 9);
  cmd.args({"--hidden"});
  auto app = cmd.spawn();
  ASSERT_TRUE(app) << app.error();
  auto log = home / ".local/state/app.corvessa.desktop/desktop.log";
  auto capture_windows = [&] {
    std::string out = session.output({"xdotool", "search", "--name", "^Quick capture$"});
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  };
  // The grab may come after the first presses: press until the window is there.
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    session.output({"xdotool", "key", "ctrl+alt+space"});
    return capture_windows() > 0;
  }));
  session.output({"xdotool", "key", "ctrl+alt+space"});
  EXPECT_EQ(capture_windows(), 1u);
  EXPECT_EQ(pellakin::testing::read_file(log).find("global hotkey unavailable"), std::string::npos)
      << pellakin::testing::read_file(log);
  ::kill(app->pid(), SIGTERM);
  app->wait();
}

}  // namespace
}  // namespace pellakin::desktop
