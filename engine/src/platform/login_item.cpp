#include "engine/src/platform/login_item.hpp"

#include <algorithm>

namespace pellakin::platform {
namespace {

// An Exec argument in double quotes with `"`, `` ` ``, `$` and `\` escaped, then the string
// value's own escape of `\`; "%" is doubled because Exec reads field codes.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launch_agent_plist(const std::vector<std::string>& program_arguments) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>com.pellakin.app</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n";
  for (const auto& arg : program_arguments) out += "    <string>" + xml_escape(arg) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

Result<std::string> autostart_entry(const std::vector<std::string>& program_arguments) {
  std::string exec;
  for (const auto& arg : program_arguments) {
    if (std::any_of(arg.begin(), arg.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; })) {
      return fail("The program path cannot be written into a login item");
    }
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(arg);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pellakin\n"
         "Comment=Pellakin agent engine\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path login_item_path(const std::filesystem::path& home) {
#ifdef __APPLE__
  return home / "Library/LaunchAgents" / (std::string(kLoginItemLabel) + ".plist");
#else
  return home / ".config/autostart" / (std::string(kLoginItemLabel) + ".desktop");
#endif
}

Result<std::string> login_item_text(const std::vector<std::string>& program_arguments) {
#ifdef __APPLE__
  return launch_agent_plist(program_arguments);
#else
  return autostart_entry(program_arguments);
#endif
}

}  // namespace pellakin::platform
