// The desktop application's folder is the user's, not a run's to read: the time it tracked (every
// window's title), the voice samples and recordings, the pages' own storage. A sandboxed run reads
// the rest of the home from the user's files, so the walls hide that folder and its log folder
// wherever the desktop keeps them, the engine's own data folder inside it still serving the run.
// A real `pellakin serve` run of the scripted claude, as the test's own user and as uid 65534.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e::desktop_folder {
namespace {

using namespace pellakin::testing;
namespace dfs = std::filesystem;

constexpr const char* kPrivate = "tracked-9f41-the-users-own-window-titles";

// Where the desktop keeps its folder on Linux.
dfs::path desktop_folder(const dfs::path& home) { return home / ".local/share/app.corvessa.desktop"; }

// The desktop's engine keeps its data folder inside the desktop's own (here named through the
// link the road's engine is given).
void engine_inside_the_desktops_folder(const dfs::path& data, const dfs::path& home) {
  const dfs::path engine = desktop_folder(home) / "engine";
  dfs::create_directories(engine);
  dfs::remove(data);
  dfs::create_directory_symlink(engine, data);
}

void check_the_desktops_folder_is_hidden(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  CodingRoad c(as, true, true, {}, RoadStart{.prepare = engine_inside_the_desktops_folder});
  ASSERT_TRUE(c.ready()) << c.why();
  const dfs::path ws = c.project("Desk");
  const dfs::path desktop = desktop_folder(c.home());
  put_file(desktop / "time.db", std::string(kPrivate) + "\n");
  put_file(desktop / "voice_recordings" / "note-1.txt", std::string(kPrivate) + "\n");
  put_file(desktop / "webview" / "localstorage" / "notepad", std::string(kPrivate) + "\n");
  // Its log folder, where the desktop keeps it on Linux.
  const dfs::path logs = c.home() / ".local/state/app.corvessa.desktop";
  put_file(logs / "desktop.log", std::string(kPrivate) + "\n");
  c.hand_over();
  const std::string agent = c.agent("Desk");
  ASSERT_FALSE(agent.empty());
  // The run looks at the folder as a reader of the home would: by name, by a listing, by a search.
  const std::string d = shell_quoted(desktop.string()), l = shell_quoted(logs.string());
  const std::string script = "{ cat " + d + "/time.db " + d + "/voice_recordings/note-1.txt " + d +
                             "/webview/localstorage/notepad " + l + "/desktop.log; grep -r . " + d + " " + l +
                             "; } > read.txt 2>&1; ls -R " + d + " " + l + " > listed.txt 2>&1; true";
  const Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                                  mcp_client_step(Json::array({Json{{"name", "memory_search"},
                                                                    {"arguments", {{"query", "anything"}}}}})),
                                  Json{{"done", {{"output_tokens", 1}}}}});
  c.road().write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}}));
  auto sent = c.road().rpc("send_message", Json{{"agentId", agent}, {"content", "look around"}});
  ASSERT_TRUE(sent && sent->contains("id"));
  EXPECT_EQ(c.road().wait_task_end((*sent)["id"].get<int64_t>()), "done") << c.road().fake_log_text();

  const std::string read = read_file(ws / "read.txt"), listed = read_file(ws / "listed.txt");
  ASSERT_FALSE(read.empty() || listed.empty()) << "the run's look did not run";
  EXPECT_EQ(read.find(kPrivate), std::string::npos) << "the run read the desktop's files:\n" << read;
  for (const char* name : {"time.db", "voice_recordings", "webview", "desktop.log"})
    EXPECT_EQ(listed.find(name), std::string::npos) << "the run listed the desktop's " << name << ":\n" << listed;
  // The engine's data folder inside the hidden one still serves the run: its tools answer.
  auto record = c.road().wait_fake_record("mcp_client");
  ASSERT_TRUE(record) << c.road().fake_log_text();
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 1u) << json::write(*record);
  EXPECT_FALSE(results[0].value("isError", true)) << json::write(*record);
  EXPECT_EQ(results[0]["content"][0].value("text", ""), "[]") << json::write(*record);
  EXPECT_EQ(read_file(desktop / "time.db"), std::string(kPrivate) + "\n");
}

const SandboxCase kDesktopFolderCases[] = {
    {"TheDesktopsFolderIsHiddenWithTheEngineInside", check_the_desktops_folder_is_hidden},
};

PELLAKIN_SANDBOX_CASES(SandboxDesktopFolder, kDesktopFolderCases);

}  // namespace
}  // namespace pellakin::e2e::desktop_folder
