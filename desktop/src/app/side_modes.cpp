#include "desktop/src/app/side_modes.hpp"

#include <csignal>
#include <iostream>

#include "desktop/src/agents/mcp_server.hpp"
#include "desktop/src/app/application.hpp"
#include "desktop/src/platform/accessibility_reader_mode.hpp"
#include "desktop/src/platform/accessibility_reader_wire.hpp"
#include "desktop/src/video/transcribe.hpp"
#include "desktop/src/speech/transcribe_helpers.hpp"
#include "desktop/src/speech/voice_transcribe_mode.hpp"

namespace pellakin::desktop {
namespace {

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

int run_main(int argc, char** argv, const ShellFactory& make_shell) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (has_flag(args, "--mcp")) {
    // A client that goes away ends the loop at the next write, with status 0.
    std::signal(SIGPIPE, SIG_IGN);
    auto data_dir = speech::flag_value(args, "--data-dir");
    agents::mcp_serve_stdio(agents::mcp_context(data_dir), std::cin, std::cout);
    return 0;
  }
  if (has_flag(args, "--transcribe")) return speech::run_voice_transcribe(args);
  if (has_flag(args, "--video-transcribe")) return video::video_transcribe_helper(args);
  if (has_flag(args, platform::kAccessibilityReaderFlag)) return platform::run_accessibility_reader_mode();
  // A child that quits before reading its input must not end the app.
  std::signal(SIGPIPE, SIG_IGN);
  return run_app(std::vector<std::string>(argv, argv + argc), make_shell);
}

}  // namespace pellakin::desktop
