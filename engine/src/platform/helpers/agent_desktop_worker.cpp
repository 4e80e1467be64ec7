// agent-desktop-macos-helper: the worker behind the agent-desktop launcher. It answers every
// request with the helper's reply envelope; this desktop offers none of its actions yet, so each
// subcommand answers ACTION_NOT_SUPPORTED, which computer use turns into its usual text.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  std::string subcommand = argc > 1 ? argv[1] : "";
  nlohmann::ordered_json reply = {
      {"version", "2.0"},
      {"ok", false},
      {"error",
       {{"code", "ACTION_NOT_SUPPORTED"},
        {"message", subcommand.empty() ? std::string("no subcommand given")
                                       : subcommand + " is not available on this desktop"},
        {"disposition", {{"retry", "never"}}},
        {"recovery", {{"requires_fresh_snapshot", false}}}}}};
  std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
