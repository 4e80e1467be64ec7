// agent-desktop-macos-helper: the worker behind the agent-desktop launcher. One request per run:
// the subcommand and its options on the command line, text on standard input, one reply
// envelope on standard output. On this desktop it works through AT-SPI and X11.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "engine/src/platform/helpers/desktop_worker.hpp"

namespace pk_worker {

std::optional<std::string> WorkerArgs::option(const std::string& name) const {
  for (const auto& [key, value] : options) {
    if (key == name) return value;
  }
  return std::nullopt;
}

namespace {

WorkerArgs parse_worker_args(int argc, char** argv) {
  WorkerArgs args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) {
      auto eq = a.find('=');
      if (eq == std::string::npos) args.options.emplace_back(a.substr(2), "");
      else args.options.emplace_back(a.substr(2, eq - 2), a.substr(eq + 1));
    } else if (a == "-i") {
      args.options.emplace_back("interactive", "");
    } else {
      args.words.push_back(std::move(a));
    }
  }
  return args;
}

std::string read_input() {
  if (::isatty(0)) return {};
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

WorkerResult dispatch(const std::string& sub, const WorkerArgs& args) {
  if (sub == "list-windows") return list_windows(args);
  if (sub == "list-apps") return list_apps(args);
  if (sub == "list-displays") return list_displays(args);
  if (sub == "press") return press_combo(args);
  if (sub == "snapshot") return snapshot(args);
  if (sub == "find") return find_elements(args);
  if (sub == "click") return click_element(args);
  if (sub == "scroll") return scroll_element(args);
  if (sub == "wait") return wait_for(args);
  if (sub == "browser-pages") return browser_pages(args);
  if (sub == "set-value" || sub == "type") {
    std::string input = args.flag("stdin") ? read_input() : std::string();
    return sub == "type" ? type_into(args, input) : set_value(args, input);
  }
  if (sub.empty()) return WorkerResult::fail("ACTION_NOT_SUPPORTED", "no subcommand given", "not_delivered");
  return WorkerResult::fail("ACTION_NOT_SUPPORTED", sub + " is not available on this desktop", "not_delivered");
}

}  // namespace
}  // namespace pk_worker

int main(int argc, char** argv) {
  using namespace pk_worker;
  std::string sub = argc > 1 ? argv[1] : "";
  WorkerResult result = dispatch(sub, parse_worker_args(argc, argv));
  JsonOut reply = {{"version", "2.0"}, {"ok", result.data.has_value()}};
  if (result.data) {
    reply["data"] = std::move(*result.data);
  } else {
    JsonOut disposition = {{"retry", result.error.code == "APP_UNRESPONSIVE" ? "safe" : "never"}};
    if (!result.error.delivery.empty()) disposition["delivery"] = result.error.delivery;
    reply["error"] = {{"code", result.error.code},
                      {"message", result.error.message},
                      {"disposition", disposition},
                      {"recovery", {{"requires_fresh_snapshot", result.error.code == "STALE_REF"}}}};
  }
  std::string text = reply.dump(-1, ' ', false, JsonOut::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
