// `pellakin keymap`: the current keyboard layout, read from a real X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// A virtual X server for one test. It picks a free display itself and says which when ready; a
// polite stop lets it remove its socket and lock again.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    auto xvfb = process::find_executable("Xvfb", "/usr/bin:/bin:/usr/local/bin");
    if (!xvfb) return;
    auto child = process::Command(*xvfb)
                     .args({"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"})
                     .std_in(process::Stdio::null)
                     .std_out(process::Stdio::pipe)
                     .std_err(process::Stdio::null)
                     .spawn();
    if (!child) return;
    server_ = std::move(*child);
    std::string number;
    char c;
    while (::read(server_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') number.push_back(c);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (!server_.running()) return;
    ::kill(server_.pid(), SIGTERM);
    server_.wait();
  }
  const std::string& display() const { return display_; }

 private:
  process::Child server_;
  std::string display_;
};

}  // namespace

TEST(Keymap, PrintsWhatEachKeyOfTheDisplaysLayoutTypes) {
  VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  auto r = run_engine({"keymap", "ignored", "--args"}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A US layout by Mac key code: a, s, d, f, h, g, z, ...; no line for space, return or tab.
  EXPECT_TRUE(r.out.starts_with("0\ta\n1\ts\n2\td\n3\tf\n4\th\n5\tg\n6\tz\n")) << r.out;
  for (const char* code : {"36\t", "48\t", "49\t"}) EXPECT_EQ(r.out.find(std::string("\n") + code), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n"));
}

TEST(Keymap, WithoutAReadableLayoutNothingAndCodeOne) {
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>(":4242")}) {
    auto r = run_engine({"keymap"}, {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(r.code, 1) << display.value_or("(unset)");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace pellakin::e2e
