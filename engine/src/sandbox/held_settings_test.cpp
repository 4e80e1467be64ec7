#include "engine/src/sandbox/held_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellakin::sandbox {
namespace {

// A try is a file edit in a held settings folder (or of a held settings file) or a shell command
// that names one and writes, in the agent's folders (relative to its workspace, or by a path
// there); a read, another folder that only shares a name's start, claude's own folder and a
// name of the home outside those folders (the agent's layer, or hidden) are no try.
TEST(HeldSettings, TellsATryAtAnEditorsSettingsOnlyWhenItWritesInTheAgentsFolders) {
  const RunFolders app{"/home/me/app", "/home/me", {"/home/me/app", "/srv/extra"}};
  const RunFolders home_is_root{"/home/me", "/home/me", {"/home/me"}};
  struct Case {
    std::string text;
    bool is_path;
    std::optional<std::string> told;
    const RunFolders* at = nullptr;
  };
  const Case cases[] = {
      {".vscode/settings.json", true, ".vscode"},
      {"/home/me/app/.idea/workspace.xml", true, ".idea"},
      {"/srv/extra/.zed/settings.json", true, ".zed"},
      {"/home/me/app/.vscodex/notes.md", true, std::nullopt},
      {"/home/me/app/.claude/settings.json", true, std::nullopt},
      {"/home/me/.vscode/settings.json", true, std::nullopt},
      {"/home/me/.vscode/settings.json", true, ".vscode", &home_is_root},
      {"echo '{}' > .vscode/tasks.json", false, ".vscode"},
      {"mkdir -p .zed && cp x .zed/settings.json", false, ".zed"},
      {"sed -i s/a/b/ \"$PWD/.cursor/rules\"", false, ".cursor"},
      {"echo x > /home/me/app/sub/.gemini/x", false, ".gemini"},
      {"echo x > \"$SOMEWHERE/.vscode/x\"", false, ".vscode"},
      {"cat .vscode/settings.json", false, std::nullopt},
      {"mkdir -p \"$(dirname \"$HOME/.codex/sessions/x\")\" && echo x > \"$HOME/.codex/sessions/x\"", false, std::nullopt},
      {"echo x > ~/.vscode/extensions.json; echo y > ${HOME}/.gemini/x", false, std::nullopt},
      {"echo x > ~/.vscode/tasks.json", false, ".vscode", &home_is_root},
      {"echo x > /home/me/app/../.idea/x", false, std::nullopt},
      {"cat ~/.vscode/x > notes.txt; echo x > .idea/y", false, ".idea"},
      {"/home/me/app/.mcp.json", true, ".mcp.json"},
      {"echo '{}' > .mcp.json", false, ".mcp.json"},
      {"/home/me/app/old.mcp.json", true, std::nullopt},
      {"cat .mcp.json", false, std::nullopt},
      {"echo hi > notes.txt", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const RunFolders& at = c.at ? *c.at : app;
    EXPECT_EQ(c.is_path ? settings_folder_of_path(c.text, at) : settings_folder_written_by(c.text, at), c.told) << c.text;
  }
  EXPECT_NE(held_settings_notice(".vscode").find(".vscode read-only"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::sandbox
