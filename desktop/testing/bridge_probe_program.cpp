// corvessa-bridge-probe: the GTK shell alone, with the fixture pages of a folder served on the
// page scheme in a window labelled "tray", for tests of the page bridge. Every call that
// reaches the application's handler is printed as "call WINDOW COMMAND ARGS"; `probe_ping`
// answers {"pong":true} and then sends the tray the event "probe-event"; `probe_report` prints
// "report ARGS"; `probe_notify` shows the notification {title, body} of its arguments.
//   corvessa-bridge-probe PAGES_DIR POLICY
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "desktop/src/platform/gtk_shell.hpp"
#include "desktop/testing/test_programs.hpp"

namespace corvessa_bridge_probe {
namespace {

using namespace pellakin;
using namespace pellakin::desktop;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run(int argc, char** argv) {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::fputs("usage: corvessa-bridge-probe PAGES_DIR POLICY\n", stderr);
    return 2;
  }
  std::deque<std::string> contents, paths;  // the table's views point into these
  PageTable pages;
  const std::filesystem::path root = argv[1];
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto text = fs::read_file(entry.path());
    if (!text) continue;
    contents.push_back(*text);
    paths.push_back("/" + std::filesystem::relative(entry.path(), root).string());
    auto ext = entry.path().extension();
    pages.files.push_back({paths.back(), ext == ".html" ? "text/html" : ext == ".css" ? "text/css" : "text/javascript",
                           contents.back()});
  }
  CommandAccessTable access;
  for (const char* command : {"probe_ping", "probe_report", "probe_notify", "app_info", "plugin:event|listen", "plugin:event|unlisten"})
    access.allowed[command].push_back(CommandGrant{"tray", {}, PageOrigin{true, {}}});

  ShellIdentity config{"Corvessa probe", "app.corvessa.probe", "0", argv[2], &pages, &access};
  ShellHandlers handlers;
  handlers.setup = [](Shell& shell) -> Status {
    return shell.create_window(WindowSpec{"tray", app_page_url("/index.html"), "Corvessa probe", 400, 300});
  };
  handlers.invoke = [](Shell& shell, InvokeCall call) {
    print_line("call " + call.window + " " + call.command + " " + json::write(call.args));
    if (call.command == "probe_ping") {
      call.reply.send(Json{{"pong", true}});
      shell.emit_to_window("tray", "probe-event", Json{{"n", 1}});
      return true;
    }
    if (call.command == "probe_notify") {
      auto text = [&](const char* key) {
        auto it = call.args.find(key);
        return it != call.args.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto shown = shell.notify(text("title"), text("body"));
      call.reply.send(shown ? Json(nullptr) : Json(shown.error()));
      return true;
    }
    if (call.command == "probe_report") {
      print_line("report " + json::write(call.args));
      call.reply.send(Json(nullptr));
      return true;
    }
    return false;
  };
  auto shell = make_gtk_shell();
  return shell->run(config, {argv[0]}, std::move(handlers));
}

}  // namespace corvessa_bridge_probe
