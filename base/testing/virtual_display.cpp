#include "base/testing/virtual_display.hpp"

#include <signal.h>
#include <unistd.h>

#include "base/process/lookup.hpp"

namespace pellakin::testing {

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  auto xvfb = process::find_executable("Xvfb", "/usr/bin:/bin:/usr/local/bin");
  if (!xvfb) return;
  auto child = process::Command(*xvfb)
                   .args({"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen})
                   .std_in(process::Stdio::null)
                   .std_out(process::Stdio::pipe)
                   .std_err(process::Stdio::null)
                   // A test process that ends without running destructors (a death test's child
                   // ends with _Exit, the test main without static destructors) takes it along.
                   .die_with_parent()
                   .spawn();
  if (!child) return;
  server_ = std::move(*child);
  std::string number;
  char c;
  while (::read(server_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') number.push_back(c);
  if (!number.empty()) display_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (!server_.running()) return;
  ::kill(server_.pid(), SIGTERM);
  (void)server_.wait();
}

}  // namespace pellakin::testing
