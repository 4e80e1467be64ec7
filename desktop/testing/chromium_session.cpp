#include "desktop/testing/chromium_session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "desktop/src/platform/accessibility_reader.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/x_client_windows.hpp"

namespace pellakin::desktop::testing {

namespace stdfs = std::filesystem;

Result<PageServer> start_page_server(const stdfs::path& folder, const stdfs::path& port_file) {
  process::Command server("/usr/bin/python3");
  server.args({"-c",
               "import http.server,os,sys\n"
               "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),http.server.SimpleHTTPRequestHandler)\n"
               "open(sys.argv[1]+'.w','w').write(str(s.server_port))\n"
               "os.rename(sys.argv[1]+'.w',sys.argv[1])\n"
               "s.serve_forever()\n",
               port_file.string()});
  server.cwd(folder.string());
  server.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto started = server.spawn();
  if (!started) return std::unexpected(started.error());
  if (!pellakin::testing::eventually([&] { return stdfs::exists(port_file); })) return std::unexpected("no port");
  return PageServer{std::move(*started), fs::read_file(port_file).value_or("")};
}

ChromiumSession::ChromiumSession() {
  if (!session_.error().empty()) {
    error_ = session_.error();
    return;
  }
  stdfs::create_directories(dir_.path() / "site");
  auto pages = start_page_server(dir_.path() / "site", dir_.path() / "port");
  if (!pages) {
    error_ = "page server: " + pages.error();
    return;
  }
  pages_ = std::move(pages->child);
  port_ = pages->port;
  ::setenv("DISPLAY", session_.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session_.bus_address().c_str(), 1);
  // The reads go through the accessibility reader, a side mode the test programs lack.
  platform::set_accessibility_reader_program(desktop_bin_dir() + "/corvessa-desktop-scripted");
  session_.output({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                   "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                   "variant:boolean:true"});
}

ChromiumSession::~ChromiumSession() {
  for (const char* key : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(key);
}

std::string ChromiumSession::page(const std::string& host, const std::string& file, const std::string& title) const {
  std::ofstream(dir_.path() / "site" / file) << "<html><head><title>" << title << "</title></head><body>" << title
                                             << "</body></html>";
  return "http://" + host + ":" + port_ + "/" + file;
}

Result<process::Child> ChromiumSession::start(const std::string& profile, const std::vector<std::string>& args) const {
  process::Command cmd(kChromiumProgram);
  if (::geteuid() == 0) cmd.arg("--no-sandbox");  // its sandbox refuses to run as root
  cmd.args({"--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-gpu", "--user-data-dir=" + (dir_.path() / profile).string(), "--class=Google-chrome",
            "--force-renderer-accessibility",
            // The address bar's drop-downs drawn as web pages: two pages a window, made for
            // each of the tests' fifty windows, which cost three quarters of the browser's time
            // and are never opened here. One list: a second --disable-features replaces it.
            "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup"});
  cmd.args(args);
  session_.apply(cmd);
  cmd.env_remove("NO_AT_BRIDGE").env("HOME", dir_.path().string());
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  return cmd.spawn();
}

namespace {
std::string xdotool_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
}  // namespace

std::string ChromiumSession::active_window() const {
  return xdotool_line(session_.output({"xdotool", "getactivewindow"}));
}

std::string ChromiumSession::active_title() const {
  return xdotool_line(session_.output({"xdotool", "getactivewindow", "getwindowname"}));
}

int ChromiumSession::active_pid() const {
  const auto text = xdotool_line(session_.output({"xdotool", "getactivewindow", "getwindowpid"}));
  return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoi(text);
}

std::vector<std::string> ChromiumSession::windows_of(int pid, const std::string& title) const {
  return client_windows_of(session_.display(), pid, title);
}

void ChromiumSession::activate(const std::string& window) const {
  session_.output({"xdotool", "windowactivate", "--sync", window});
}

}  // namespace pellakin::desktop::testing
