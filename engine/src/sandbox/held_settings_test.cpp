#include "engine/src/sandbox/held_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellakin::sandbox {
namespace {

// A try is a file edit in a held settings folder (or of a held settings file) or a shell command
// that names one and writes;
// a read, another folder that only shares a name's start, and claude's own folder are no try.
TEST(HeldSettings, TellsATryAtAnEditorsSettingsOnlyWhenItWrites) {
  struct Case {
    std::string text;
    bool is_path;
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {".vscode/settings.json", true, ".vscode"},
      {"/home/me/app/.idea/workspace.xml", true, ".idea"},
      {"/home/me/app/.vscodex/notes.md", true, std::nullopt},
      {"/home/me/app/.claude/settings.json", true, std::nullopt},
      {"echo '{}' > .vscode/tasks.json", false, ".vscode"},
      {"mkdir -p .zed && cp x .zed/settings.json", false, ".zed"},
      {"sed -i s/a/b/ \"$PWD/.cursor/rules\"", false, ".cursor"},
      {"cat .vscode/settings.json", false, std::nullopt},
      {"/home/me/app/.mcp.json", true, ".mcp.json"},
      {"echo '{}' > .mcp.json", false, ".mcp.json"},
      {"/home/me/app/old.mcp.json", true, std::nullopt},
      {"cat .mcp.json", false, std::nullopt},
      {"echo hi > notes.txt", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.is_path ? settings_folder_of_path(c.text) : settings_folder_written_by(c.text), c.told) << c.text;
  }
  EXPECT_NE(held_settings_notice(".vscode").find(".vscode read-only"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::sandbox
