// The product program on its GTK shell, in a desktop session of its own: the main window maps
// with the service's page in it, and a second start hands over to the running one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/process/command_output.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;

// Answers every request on 127.0.0.1 with one red page.
class RedPageServer {
 public:
  RedPageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buf[8192];
        (void)!::read(client, buf, sizeof(buf));
        std::string body = "<html><body style=\"margin:0;background:#cc0033\"><h1>Dashboard</h1></body></html>";
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~RedPageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A short-lived helper program of the session, its standard output.
std::string session_output(const testing::DesktopSession& session, std::vector<std::string> argv) {
  process::Command cmd(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  session.apply(cmd);
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto child = cmd.spawn();
  if (!child) return "";
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe().get(), chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<std::size_t>(n));
  (void)child->wait();
  return out;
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

TEST(GtkApp, MainWindowShowsTheDashboardAndASecondStartHandsOver) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  RedPageServer server;
  auto first = desktop_command(session, home, server.port()).spawn();
  ASSERT_TRUE(first) << first.error();

  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return !session_output(session, {"xdotool", "search", "--name", "^Corvessa$"}).empty(); }));
  // Not blank: the middle of the window holds the page's own colour.
  auto shot = (home / "shot.png").string();
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    session_output(session, {"import", "-window", "root", shot});
    return session_output(session, {"convert", shot, "-format", "%[pixel:p{640,450}]", "info:"}) == "srgb(204,0,51)";
  }));

  auto second = desktop_command(session, home, server.port()).spawn();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait()->code, 0);
  auto log = home / ".local/state/app.corvessa.desktop/desktop.log";
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return pellakin::testing::read_file(log).find("INFO  corvessa_desktop_lib] second launch: showing the main window") !=
           std::string::npos;
  }));

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait()->code, 0);
}

}  // namespace
}  // namespace pellakin::desktop
