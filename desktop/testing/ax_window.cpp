#include "desktop/testing/ax_window.hpp"

#include <unistd.h>

#include <sstream>

#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop::testing {
namespace {

std::string read_line_from(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

AxWindow::AxWindow(const DesktopSession& session, const std::string& title, const std::string& program) {
  process::Command command(desktop_bin_dir() + "/corvessa-ax-window");
  command.arg(title).arg(program);
  session.apply(command);
  command.env_remove("NO_AT_BRIDGE");
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto spawned = command.spawn();
  if (!spawned) {
    error = spawned.error();
    return;
  }
  child = std::move(*spawned);
  started = true;
  if (read_line_from(child.stdout_pipe().get()) != "shown") {
    error = "the window did not show";
    return;
  }
  session.output({"xdotool", "search", "--sync", "--name", "^" + title + "$", "windowactivate", "--sync"});
  const std::string ask = "where\n";
  if (::write(child.stdin_pipe().get(), ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
    error = "the window does not listen";
    return;
  }
  for (int i = 0; i < 3; ++i) {
    std::istringstream line(read_line_from(child.stdout_pipe().get()));
    std::string name;
    int x = 0;
    int y = 0;
    line >> name >> x >> y;
    centres[name] = {x, y};
  }
}

AxWindow::~AxWindow() {
  if (!started) return;
  child.kill();
  (void)child.wait();
}

void AxWindow::click(const DesktopSession& session, const std::string& widget) const {
  const auto [x, y] = centres.at(widget);
  session.output({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

}  // namespace pellakin::desktop::testing
