#include "engine/src/workspace/editor_list.hpp"

#include "engine/src/dispatch_args/declared_args.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process/lookup.hpp"
#include "base/record/record_fields.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::workspace {

namespace {

struct EditorInfo {
  const char* id;
  const char* name;
  const char* command;
  std::array<const char*, 2> bundles;  // the second may be empty
  int family;
};

constexpr std::array<EditorInfo, 9> known_editors = {{
    {"code", "VS Code", "code", {"Visual Studio Code", nullptr}, 0},
    {"cursor", "Cursor", "cursor", {"Cursor", nullptr}, 0},
    {"windsurf", "Windsurf", "windsurf", {"Windsurf", nullptr}, 0},
    {"zed", "Zed", "zed", {"Zed", "Zed Preview"}, 1},
    {"subl", "Sublime Text", "subl", {"Sublime Text", nullptr}, 1},
    {"idea", "IntelliJ IDEA", "idea", {"IntelliJ IDEA", "IntelliJ IDEA CE"}, 2},
    {"webstorm", "WebStorm", "webstorm", {"WebStorm", nullptr}, 2},
    {"pycharm", "PyCharm", "pycharm", {"PyCharm", "PyCharm CE"}, 2},
    {"fleet", "Fleet", "fleet", {"Fleet", nullptr}, 3},
}};

}  // namespace

std::vector<EditorAvailability> list_editors(const std::string& tool_path, const std::optional<std::string>& home) {
  std::vector<std::filesystem::path> folders = {"/Applications"};
  if (home) folders.push_back(std::filesystem::path(*home) / "Applications");
  std::vector<EditorAvailability> out;
  for (const auto& e : known_editors) {
    bool available = process::find_executable(e.command, tool_path).has_value();
    for (const char* bundle : e.bundles) {
      if (available || !bundle) break;
      for (const auto& folder : folders) {
        std::error_code ec;
        if (std::filesystem::exists(folder / (std::string(bundle) + ".app"), ec)) {
          available = true;
          break;
        }
      }
    }
    out.push_back({e.id, e.name, available});
  }
  out.push_back({"finder", "Finder", true});
  return out;
}

Result<dispatch::BlockingJob> list_editors_command(const dispatch::CommandContext&, const dispatch::Args&) {
  return dispatch::BlockingJob([]() -> dispatch::CommandReply {
    const char* home = std::getenv("HOME");
    Json list = Json::array();
    static constexpr record::Field<EditorAvailability> fields[] = {
        {"id", &EditorAvailability::id}, {"name", &EditorAvailability::name},
        {"available", &EditorAvailability::available},
    };
    for (const auto& e : list_editors(rt::discover_login_path(), home ? std::optional<std::string>(home) : std::nullopt)) {
      list.push_back(record::to_json<EditorAvailability>(e, fields));
    }
    return json::write(list);
  });
}

}  // namespace pellakin::workspace
