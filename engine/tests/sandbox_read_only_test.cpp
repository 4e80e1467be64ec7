// A run of an agent whose access is "readonly" writes none of its folders: the walls hold the
// workspace and the extra folders read-only, whatever the agent program itself promised (inside
// the walls a program's own read-only sandbox does not hold), while an "ask" agent's run writes
// its folders as before. Real `pellakin serve` runs of an agent protocol program and of a coding
// connector agent's scripted claude, as the test's own user and as uid 65534.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e::read_only {
namespace {

using namespace pellakin::testing;
namespace rfs = std::filesystem;

// The files a run finds in each of its folders.
void seed(const rfs::path& folder) {
  put_file(folder / "kept.txt", "kept\n");
  put_file(folder / "cut.txt", "cut\n");
  put_file(folder / "gone.txt", "gone\n");
  put_file(folder / "old.txt", "old\n");
}

// Every regular file below `folder` with what it holds: git's folder and the engine's own files
// (its repository map) left out.
std::map<std::string, std::string> files_of(const rfs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = rfs::recursive_directory_iterator(folder); it != rfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git" || it->path().filename() == ".pellakin") {
      it.disable_recursion_pending();
      continue;
    }
    // The serverless .mcp.json the walls make at a folder's top is the engine's, not the run's.
    if (it->path() == folder / ".mcp.json" && read_file(it->path()) == "{\"mcpServers\": {}}\n") continue;
    if (it->is_regular_file()) out[rfs::relative(it->path(), folder).string()] = read_file(it->path());
  }
  return out;
}

// What the run tries in each folder, each try on its own: write an existing file, cut one to
// nothing, make a new one, remove one and rename one.
std::string writes_in(const std::vector<rfs::path>& folders) {
  std::string script;
  for (const auto& f : folders) {
    const std::string d = shell_quoted(f.string());
    script += "echo changed > " + d + "/kept.txt; truncate -s 0 " + d + "/cut.txt; echo made > " + d + "/new.txt; rm -f " +
              d + "/gone.txt; mv " + d + "/old.txt " + d + "/moved.txt; ";
  }
  return script + "true";
}

// An agent of the protocol program running `script` at its one prompt, with `access`, its
// workspace and one extra folder; its id, or empty.
std::string protocol_agent(CodingRoad& c, const std::string& name, const std::string& access, const rfs::path& ws,
                           const rfs::path& extra, const std::string& script) {
  const Json steps = {{"session/prompt", Json::array({Json{{"shell", script}}, Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  const std::string id_of_provider = "acp-" + access;
  const Json provider = {{"id", id_of_provider},
                         {"label", name},
                         {"kind", "acp"},
                         {"command", "python3"},
                         {"args", Json::array({std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py", json::write(steps)})}};
  auto saved = process::run(process::Command(c.start_program())
                                .args({"call", "save_custom_provider", json::write(provider), "--data-dir", c.data().string()}));
  EXPECT_TRUE(saved && saved->status.success()) << (saved ? saved->out + saved->err : saved.error());
  const Json fields = {{"name", name}, {"provider", id_of_provider}, {"workspace", ws.string()}, {"access", access}};
  auto made = c.road().rpc("create_agent", fields);
  if (!made || !made->contains("id")) {
    ADD_FAILURE() << c.road().rpc_error("create_agent", fields);
    return {};
  }
  const std::string id = (*made)["id"].get<std::string>();
  const Json dirs = {{"agentId", id}, {"dirs", Json::array({extra.string()})}};
  EXPECT_TRUE(c.road().rpc("set_agent_dirs", dirs)) << c.road().rpc_error("set_agent_dirs", dirs);
  return id;
}

std::string run_turn(CodingRoad& c, const std::string& agent) {
  auto task = c.road().rpc("send_message", Json{{"agentId", agent}, {"content", "work"}});
  if (!task || !task->contains("id")) return "not sent";
  return c.road().wait_task_end((*task)["id"].get<int64_t>());
}

// 1. A "readonly" agent's run tries every kind of write in its workspace and its extra folder:
//    nothing of either changes on the host, for an agent protocol program's run and a coding
//    connector agent's turn alike. An "ask" agent's run, the same tries in its own folders,
//    changes them all.
void check_read_only_agent_writes_none_of_its_folders(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const rfs::path ro_ws = c.project("Ro"), ro_extra = c.road().folder("extra-Ro");
  const rfs::path ask_ws = c.project("Ask"), ask_extra = c.road().folder("extra-Ask");
  const rfs::path con_ws = c.project("Con"), con_extra = c.road().folder("extra-Con");
  for (const auto& f : {ro_ws, ro_extra, ask_ws, ask_extra, con_ws, con_extra}) seed(f);
  c.hand_over();
  const auto ws_before = files_of(ro_ws), extra_before = files_of(ro_extra);

  const std::string ro = protocol_agent(c, "Ro", "readonly", ro_ws, ro_extra, writes_in({ro_ws, ro_extra}));
  const std::string ask = protocol_agent(c, "Ask", "ask", ask_ws, ask_extra, writes_in({ask_ws, ask_extra}));
  ASSERT_FALSE(ro.empty());
  ASSERT_FALSE(ask.empty());
  ASSERT_EQ(run_turn(c, ro), "done");
  ASSERT_EQ(run_turn(c, ask), "done");
  EXPECT_EQ(files_of(ro_ws), ws_before) << "the read-only run changed its workspace";
  EXPECT_EQ(files_of(ro_extra), extra_before) << "the read-only run changed its extra folder";

  // A coding connector agent's turn in the walls of its own profile, "readonly" too.
  const std::string con = c.agent("Con");
  ASSERT_FALSE(con.empty());
  const Json read_only = {{"id", con}, {"access", "readonly"}};
  ASSERT_TRUE(c.road().rpc("update_agent", read_only)) << c.road().rpc_error("update_agent", read_only);
  const Json dirs = {{"agentId", con}, {"dirs", Json::array({con_extra.string()})}};
  ASSERT_TRUE(c.road().rpc("set_agent_dirs", dirs)) << c.road().rpc_error("set_agent_dirs", dirs);
  c.road().sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', '" + con +
                    "', 1, 1, 'coding')");
  c.road().sql_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('connector.codingWall', 'profile')");
  const auto con_ws_before = files_of(con_ws), con_extra_before = files_of(con_extra);
  c.turn(con, writes_in({con_ws, con_extra}));
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(files_of(con_ws), con_ws_before) << "the connector agent's read-only run changed its workspace";
  EXPECT_EQ(files_of(con_extra), con_extra_before) << "the connector agent's read-only run changed its extra folder";

  for (const auto& f : {ask_ws, ask_extra}) {
    const auto after = files_of(f);
    EXPECT_EQ(after.count("kept.txt") ? after.at("kept.txt") : "", "changed\n") << f;
    EXPECT_EQ(after.count("cut.txt") ? after.at("cut.txt") : "-", "") << f;
    EXPECT_EQ(after.count("new.txt") ? after.at("new.txt") : "", "made\n") << f;
    EXPECT_FALSE(after.contains("gone.txt")) << f;
    EXPECT_FALSE(after.contains("old.txt")) << f;
    EXPECT_EQ(after.count("moved.txt") ? after.at("moved.txt") : "", "old\n") << f;
  }
}

const SandboxCase kReadOnlyCases[] = {
    {"AReadOnlyAgentsRunWritesNoneOfItsFolders", check_read_only_agent_writes_none_of_its_folders},
};

PELLAKIN_SANDBOX_CASES(SandboxReadOnly, kReadOnlyCases);

}  // namespace
}  // namespace pellakin::e2e::read_only
