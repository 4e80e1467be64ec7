#include "desktop/src/app/usage.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "desktop/src/platform/accessibility_reader_wire.hpp"
#include "versions.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kUsage =
    "Usage: corvessa-desktop [--hidden] [corvessa:LINK]\n"
    "       corvessa-desktop --mcp [--data-dir DIR]\n"
    "       corvessa-desktop --transcribe --model ID --models-root DIR [--language CODE]\n"
    "                        [--wav FILE | --pcm FILE --rate HZ]\n"
    "       corvessa-desktop --video-transcribe --file FILE --ffmpeg PROGRAM --models-root DIR --model ID\n"
    "                        [--language CODE] [--diarize]\n"
    "\n"
    "Corvessa's desktop program: the tray, the main window, time tracking, voice and video.\n"
    "\n"
    "  --hidden            start in the tray without opening the main window (the login start)\n"
    "  corvessa:LINK       open a link of the program's own scheme (the sign-in's return, for one)\n"
    "  --mcp               serve the time tracker's MCP tools on standard input and output\n"
    "  --data-dir DIR      with --mcp: the data folder (default ~/.local/share/app.corvessa.desktop)\n"
    "  --transcribe        transcribe a recording and print one RESULT line (the program's helper)\n"
    "  --video-transcribe  transcribe a video's sound (the program's helper)\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n";

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

int refuse(std::FILE* err, std::string_view what, const std::string& arg) {
  std::fprintf(err, "corvessa-desktop: %.*s %s\n", static_cast<int>(what.size()), what.data(), arg.c_str());
  std::fwrite(kUsage.data(), 1, kUsage.size(), err);
  return 2;
}

}  // namespace

std::optional<int> answer_usage_words(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const std::array side_modes{std::string_view("--mcp"), std::string_view("--transcribe"),
                              std::string_view("--video-transcribe"), platform::kAccessibilityReaderFlag};
  // The MCP server runs from a client configuration a person wrote: a word it does not take is a
  // mistake to show, not to serve past. The other mode words lose to it, so they are let by.
  if (has(args, "--mcp")) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--data-dir") {
        if (++i == args.size()) return refuse(err, "a value is missing after", "--data-dir");
      } else if (std::find(side_modes.begin(), side_modes.end(), args[i]) == side_modes.end()) {
        return refuse(err, "unknown option", args[i]);
      }
    }
    return std::nullopt;
  }
  for (auto mode : side_modes)
    if (has(args, mode)) return std::nullopt;
  if (has(args, "--help") || has(args, "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), out);
    return 0;
  }
  if (has(args, "--version") || has(args, "-V")) {
    std::fprintf(out, "corvessa-desktop %s\n", desktop_version);
    return 0;
  }
  // The menu entry passes a corvessa: link (or nothing); any other word would be dropped unseen.
  for (const auto& a : args) {
    if (a == "--hidden" || a.starts_with("corvessa:")) continue;
    return refuse(err, a.starts_with("-") ? "unknown option" : "neither an option nor a corvessa: link:", a);
  }
  return std::nullopt;
}

}  // namespace pellakin::desktop
