#pragma once
// A shell that does nothing, for tests that drive application code without windows: derive and
// override what the test watches. Jobs for the main thread run at once, on the posting thread.
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop::testing {

class StubShell : public Shell {
 public:
  int run(const ShellIdentity&, const std::vector<std::string>&, ShellHandlers) override { return 0; }
  void exit(int) override {}
  void post_main(std::function<void()> job) override { job(); }
  bool has_window(const std::string&) override { return false; }
  Status create_window(const WindowSpec&) override { return {}; }
  void show_window(const std::string&) override {}
  Status navigate(const std::string&, const std::string&) override { return {}; }
  Status reload_window(const std::string&) override { return {}; }
  void destroy_window(const std::string&) override {}
  std::vector<WindowInfo> windows() override { return {}; }
  void set_dock_visible(bool) override {}
  Status register_shortcut(const std::string&) override { return {}; }
  void unregister_shortcut(const std::string&) override {}
  void on_open_urls(std::function<void(const std::vector<std::string>&)>) override {}
  std::vector<std::string> launch_urls() override { return {}; }
  void emit_to_window(const std::string&, const std::string&, const Json&) override {}
  void send_to_channel(const std::string&, uint64_t, const Json&) override {}
};

}  // namespace pellakin::desktop::testing
