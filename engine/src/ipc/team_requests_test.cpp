#include "engine/src/ipc/team_requests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/crypto/sha256.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/src/ipc/connection.hpp"
#include "engine/src/ipc/file_transfer.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

namespace stdfs = std::filesystem;
using pellakin::testing::TestEngine;

constexpr int64_t team_t0 = 1'800'000'000'000;

class TeamRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_clock_ms(team_t0);
    agent("a1", "alice");
    agent("a2", "bob");
  }
  void TearDown() override { set_test_clock_ms(0); }
  stdfs::path workspace(const std::string& id) { return engine_.dir().path() / ("ws-" + id); }
  void agent(const std::string& id, const std::string& name, const std::string& access = "edit", bool collab = true,
             bool hidden = false) {
    engine_.add_agent(pellakin::testing::AgentSpec{
        .id = id, .name = name, .access = access, .collab = collab, .hidden = hidden});
    stdfs::create_directories(workspace(id));
    engine_.exec_args("UPDATE agents SET workspace = ?2 WHERE id = ?1", id, workspace(id).string());
  }
  void write_file(const std::string& id, const std::string& rel, const std::string& bytes) {
    auto p = workspace(id) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The reply as the socket gives it, through the connection's routing.
  std::string route_line(std::string_view line) {
    std::optional<Json> value;
    if (auto parsed = json::parse(line)) value = std::move(*parsed);
    return route_parsed_request(*engine_.core(), value);
  }
  Json route(const Json& request) {
    auto reply = json::parse(route_line(json::write(request)));
    EXPECT_TRUE(reply && reply->size() == 1u);
    return reply ? *reply : Json();
  }
  std::string error(const Json& request, int64_t now = team_t0) {
    auto parsed = read_team_request(request);
    if (!parsed) return "<unread: " + parsed.error() + ">";
    Json reply = agent_send(*engine_.core(), *parsed, now);
    EXPECT_EQ(reply.size(), 1u);
    return reply.contains("error") ? reply["error"].get<std::string>() : "<result " + json::write(reply) + ">";
  }
  Json result(const Json& request, int64_t now = team_t0) {
    auto parsed = read_team_request(request);
    EXPECT_TRUE(parsed) << json::write(request);
    if (!parsed) return Json();
    Json reply = agent_send(*engine_.core(), *parsed, now);
    EXPECT_TRUE(reply.contains("result") && reply.size() == 1u) << json::write(reply);
    return reply.value("result", Json());
  }
  static Json send(const std::string& path, Json note = nullptr) {
    return {{"op", "send_file"}, {"agent", "a1"}, {"to", "bob"}, {"path", path}, {"note", note}};
  }
  static Json create(const std::string& name, Json task = nullptr) {
    return {{"op", "create_agent"}, {"agent", "a1"}, {"name", name}, {"task", task}};
  }
  std::string count(const std::string& sql) { return engine_.scalar(sql); }

  TestEngine engine_;
};

TEST_F(TeamRequests, LinesReadAsTeamRequestsOrNameTheirWrongField) {
  struct Case {
    const char* line;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"agent":"a1","channel":3,"op":"channel_history","limit":null,"extra":true})", ""},
      {R"({"agent":"a1","channel":3,"op":"channel_history","limit":-1})",
       "invalid args `limit` for command `channel_history`: invalid type: integer `-1`"},
      {R"({"op":"channel_post","agent":"a1","content":"x"})",
       "invalid args `channel` for command `channel_post`: command channel_post missing required key channel"},
      {R"({"op":"send_file","agent":"a1","to":"bob"})",
       "invalid args `path` for command `send_file`: command send_file missing required key path"},
      {R"({"op":"send_file","agent":"a1","to":"bob","path":7})",
       "invalid args `path` for command `send_file`: invalid type: integer `7`, expected a string"},
      {R"({"op":"create_agent","agent":"a1","name":"N","model":null})", ""},
      {R"({"op":"channel_post","agent":"a1","channel":1.5,"content":"x"})",
       "invalid args `channel` for command `channel_post`: invalid type"},
  };
  for (const auto& c : cases) {
    auto read = read_team_request(*json::parse(c.line));
    if (c.error.empty()) EXPECT_TRUE(read) << c.line << ": " << read.error();
    else {
      ASSERT_FALSE(read) << c.line;
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
  }
  auto history = std::get<ChannelHistoryRequest>(*read_team_request(*json::parse(cases[0].line)));
  EXPECT_FALSE(history.limit.has_value());
  // The wrong field is the line's answer; a line that is no JSON is no team request.
  EXPECT_EQ(route(*json::parse(cases[1].line)),
            *json::parse(R"({"error":"invalid args `limit` for command `channel_history`: invalid type: integer `-1`, )"
                         R"(expected a non-negative integer"})"));
  EXPECT_EQ(route_line(R"({"op":"send_file","agent":"a1","agent":"a2","to":"b","path":"p"})"),
            R"({"error":"invalid request"})");
}

TEST_F(TeamRequests, TheCallerIsCheckedFirstWhateverTheOp) {
  agent("a3", "carol", "edit", false);
  for (Json r : {Json{{"op", "channel_post"}, {"channel", 99}, {"content", ""}},
                 Json{{"op", "channel_history"}, {"channel", 99}}, send("../nowhere"), create("")}) {
    r["agent"] = "a3";
    EXPECT_EQ(route(r), Json({{"error", "agent messaging is off for this agent"}})) << json::write(r);
    r["agent"] = "ghost";
    EXPECT_EQ(route(r), Json({{"error", "unknown calling agent"}})) << json::write(r);
  }
}

TEST_F(TeamRequests, AFileReachesTheRecipientWithItsManifestAndNotice) {
  std::string bytes(1536, 'r');
  write_file("a1", "docs/report.pdf", bytes);
  EXPECT_EQ(route(send("./docs/report.pdf", "  draft  ")),
            Json({{"result", "Sent incoming/alice/report.pdf to bob"}}));
  auto folder = workspace("a2") / "incoming" / "alice";
  EXPECT_EQ(pellakin::testing::read_file(folder / "report.pdf"), bytes);
  std::string digest = crypto::sha256_hex(bytes);
  EXPECT_EQ(pellakin::testing::read_file(folder / "report.pdf.pellakin-transfer.json"),
            R"({"from":"alice","name":"report.pdf","sha256":")" + digest + R"(","size":1536})");
  EXPECT_EQ(count("SELECT content FROM messages WHERE agent_id = 'a2' ORDER BY id DESC LIMIT 1"),
            "[from alice] sent you incoming/alice/report.pdf (1.5 KB, sha256 " + digest.substr(0, 12) + "): draft");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE agent_id = 'a2' AND status = 'queued'"), "1");
  // The notice's task keeps its sender, whose runs here have no walls: it never waits for a word.
  EXPECT_EQ(count("SELECT sender_id || ' ' || sender_reach FROM tasks WHERE agent_id = 'a2'"),
            "a1 " + std::to_string(approvals::kEveryGrant));

  // The name is taken (also by a manifest alone): the counter moves on.
  EXPECT_EQ(result(send("docs/report.pdf", "   ")), "Sent incoming/alice/report (2).pdf to bob");
  std::ofstream(folder / "report (3).pdf.pellakin-transfer.json") << "{}";
  EXPECT_EQ(result(send("docs/report.pdf")), "Sent incoming/alice/report (4).pdf to bob");
  EXPECT_TRUE(stdfs::exists(folder / "report (2).pdf.pellakin-transfer.json"));
  EXPECT_FALSE(stdfs::exists(folder / "report (3).pdf"));
  EXPECT_EQ(count("SELECT content FROM messages WHERE agent_id = 'a2' ORDER BY id DESC LIMIT 1").find(": "),
            std::string::npos);
}

// A walled run's message and file held for the owner's word, allowed, then refused by the
// queue: no sender waits for them now, so the receiver's chat says so with the text, and the
// file's copy is taken back.
TEST_F(TeamRequests, AHeldMessageOrFileTheQueueRefusesOnceAllowedIsToldInTheChat) {
  engine_.exec("UPDATE agents SET coding_json = '{\"enabled\":true,\"sandbox\":true}' WHERE id = 'a1'");
  write_file("a1", "report.txt", "r");
  const Json message = {{"op", "send_message"}, {"agent", "a1"}, {"to", "bob"}, {"content", "run this"}};
  auto held = json::parse(ipc_tool_backend(*engine_.core(), json::write(message), team_t0));
  ASSERT_TRUE(held && held->contains("result")) << json::write(*held);
  EXPECT_NE(result(send("report.txt")).get<std::string>().find("waits for the user's word"), std::string::npos);
  engine_.exec("CREATE TRIGGER refuse_task BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  for (const std::string& id : {count("SELECT MIN(id) FROM approvals"), count("SELECT MAX(id) FROM approvals")}) {
    auto answered = engine_.call_with("answer_approval", Json{{"id", std::stoll(id)}, {"decision", "allow"}});
    ASSERT_TRUE(answered) << answered.error();
  }
  const std::string told = "SELECT COUNT(*) FROM messages WHERE agent_id = 'a2' AND role = 'system'";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return count(told) == "2"; })) << count(told);
  engine_.exec("DROP TRIGGER refuse_task");
  EXPECT_EQ(count("SELECT content FROM messages WHERE agent_id = 'a2' AND content LIKE '%run this'"),
            "Not delivered, it could not be queued once allowed (disk full): [from alice] run this");
  EXPECT_TRUE(count("SELECT content FROM messages WHERE agent_id = 'a2' AND content LIKE '%sent you%'")
                  .starts_with("Not delivered, it could not be queued once allowed (disk full): [from alice] sent you "
                               "incoming/alice/report.txt (1 B"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE agent_id = 'a2' AND role = 'user'"), "0");
  EXPECT_FALSE(stdfs::exists(workspace("a2") / "incoming" / "alice" / "report.txt"));

  // Allowed, then not copied (the incoming folder swapped for a link meanwhile): said too.
  EXPECT_NE(result(send("report.txt", "the draft")).get<std::string>().find("waits for the user's word"),
            std::string::npos);
  const auto elsewhere = engine_.dir().path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::remove_all(workspace("a2") / "incoming");
  stdfs::create_symlink(elsewhere, workspace("a2") / "incoming");
  auto answered = engine_.call_with("answer_approval", Json{{"id", std::stoll(count("SELECT MAX(id) FROM approvals"))},
                                                            {"decision", "allow"}});
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return count(told) == "3"; })) << count(told);
  EXPECT_EQ(count("SELECT content FROM messages WHERE agent_id = 'a2' ORDER BY id DESC LIMIT 1"),
            "Not delivered, the file could not be handed over once allowed (the recipient's incoming folder leads "
            "outside its workspace): [from alice] report.txt: the draft");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), "0");
}

TEST_F(TeamRequests, FileTransferRefusals) {
  auto outside = engine_.dir().path() / "outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "s";
  write_file("a1", "notes/x", "x");
  stdfs::create_symlink(outside / "secret.txt", workspace("a1") / "leak.txt");
  write_file("a1", "big.bin", "");
  stdfs::resize_file(workspace("a1") / "big.bin", kTransferMaxBytes + 1);
  agent("a4", "root", "full");
  agent("a5", "shy", "edit", true, true);
  struct Case {
    Json request;
    std::string error;
  } cases[] = {
      {send("notes/../notes/x"), "path must be relative to your workspace, without .."},
      {send("/etc/passwd"), "path must be relative to your workspace, without .."},
      {send("   "), "path must be relative to your workspace, without .."},
      {send("leak.txt"), "path must stay inside your workspace"},
      {send("missing.txt"), "file not found: missing.txt"},
      {send("notes"), "path must be a regular file"},
      {send("big.bin"), "file is larger than 25MB"},
      {send("notes/x", std::string(32'769, 'n')), "note is longer than 32KB"},
      {send(std::string("notes/x\0/../../outside/secret.txt", 33)),
       "invalid args `path` for command `send_file`: must not contain a NUL character"},
      {Json{{"op", "send_file"}, {"agent", "a1"}, {"to", "root"}, {"path", "notes/x"}},
       "root has more access than you; ask the user instead"},
      {Json{{"op", "send_file"}, {"agent", "a1"}, {"to", "shy"}, {"path", "notes/x"}}, "agent not found: shy"},
      {Json{{"op", "send_file"}, {"agent", "a1"}, {"to", "alice"}, {"path", "notes/x"}}, "an agent cannot message itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.request), c.error) << json::write(c.request);
  EXPECT_FALSE(stdfs::exists(workspace("a2") / "incoming"));

  // The recipient's incoming folder swapped for a link: nothing is written through it.
  auto elsewhere = engine_.dir().path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_symlink(elsewhere, workspace("a2") / "incoming");
  EXPECT_EQ(error(send("notes/x")), "the recipient's incoming folder leads outside its workspace");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE agent_id = 'a2'"), "0");
}

TEST_F(TeamRequests, SendsCountAgainstTheMessageRateAndTheRecipientsQueue) {
  write_file("a1", "n.txt", "n");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(result(send("n.txt")).is_string());
  EXPECT_EQ(error(send("n.txt")), "rate limit reached: at most 10 messages per 5 minutes");
  EXPECT_TRUE(result(send("n.txt"), team_t0 + 300'000).is_string());
  // 11 queued now; nine more fill the queue.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(result(send("n.txt"), team_t0 + 600'000).is_string());
  EXPECT_EQ(error(send("n.txt"), team_t0 + 900'000), "bob already has 20 queued tasks");
  EXPECT_FALSE(stdfs::exists(workspace("a2") / "incoming" / "alice" / "n (21).txt"));
}

TEST(TransferNames, SanitizedNamesAndSizes) {
  struct Case {
    std::string in, fallback, want;
  } cases[] = {
      {"a:b?.txt", "file", "a_b_.txt"}, {".env", "file", "env"},      {" ..report.txt.. ", "file", "report.txt"},
      {"...", "file", "file"},          {"../x", "agent", "_x"},       {"Ünïcode 名前 (1).md", "f", "Ünïcode 名前 (1).md"},
      {std::string(130, 'a') + ".pdf", "file", std::string(116, 'a') + ".pdf"},
      {std::string(200, 'e') + "." + std::string(125, 'x'), "f", "." + std::string(125, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name_part(c.in, c.fallback), c.want) << c.in;
  EXPECT_EQ(sanitize_name_part(std::string(125, 'e'), "f"), std::string(120, 'e'));
  EXPECT_EQ(split_extension(".env"), (std::pair<std::string, std::string>{".env", ""}));
  EXPECT_EQ(split_extension("a.b.c"), (std::pair<std::string, std::string>{"a.b", ".c"}));
  for (auto [bytes, text] : {std::pair<uint64_t, const char*>{512, "512 B"}, {1023, "1023 B"}, {1536, "1.5 KB"},
                             {5'242'880, "5.0 MB"}, {1024ull * 1024 * 1024 * 3, "3.0 GB"}})
    EXPECT_EQ(human_size(bytes), text);
  EXPECT_EQ(note_suffix("  draft "), ": draft");
  EXPECT_EQ(note_suffix("   "), "");
}

TEST_F(TeamRequests, AgentsCreateTeammatesWithinTheirAccessAndRate) {
  engine_.exec("UPDATE agents SET access = 'ask' WHERE id = 'a1'");
  EXPECT_EQ(route(create("Builder ", "  ")), Json({{"result", "Builder"}}));
  EXPECT_EQ(count("SELECT access || ':' || collab || ':' || provider FROM agents WHERE name = 'Builder'"), "ask:0:claude");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), "0");
  EXPECT_EQ(error(create(" builder")), "An agent named builder already exists");
  EXPECT_EQ(error(create("x", std::string(32'769, 't'))), "text is longer than 32KB");
  // A program that speaks to the socket without the bridge meets the tool's checks all the same:
  // no agent is made that could never be started.
  auto with = [](const char* key, std::string value) {
    Json r = create("Cy");
    r[key] = std::move(value);
    return r;
  };
  EXPECT_EQ(error(with("model", std::string("opus\0 --x", 9))),
            "invalid args `model` for command `create_agent`: must not contain a NUL character");
  EXPECT_EQ(error(with("instructions", std::string(140'000, 'p'))),
            "invalid args `instructions` for command `create_agent`: must be at most 131071 bytes, the most one "
            "program argument holds (it is 140000)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE name = 'Cy'"), "0");

  engine_.exec("UPDATE agents SET access = 'full' WHERE id = 'a1'");
  EXPECT_EQ(result(create("Second", " plan it ")), "Second");
  EXPECT_EQ(count("SELECT access FROM agents WHERE name = 'Second'"), "edit");
  EXPECT_EQ(count("SELECT m.content FROM messages m JOIN agents a ON a.id = m.agent_id WHERE a.name = 'Second'"),
            "[from alice] plan it");
  for (const char* name : {"Third", "Fourth", "Fifth"}) EXPECT_EQ(result(create(name)), name);
  EXPECT_EQ(error(create("Sixth")), "rate limit reached: at most 5 new agents per hour");
  EXPECT_EQ(error(create("Sixth"), team_t0 + 3'599'999), "rate limit reached: at most 5 new agents per hour");
  EXPECT_EQ(result(create("Sixth"), team_t0 + 3'600'000), "Sixth");

  // The new agents cannot use the team tools until the owner lets them.
  std::string builder = count("SELECT id FROM agents WHERE name = 'Builder'");
  Json r = create("Other");
  r["agent"] = builder;
  EXPECT_EQ(error(r), "agent messaging is off for this agent");

  // Fifty agents, hidden ones counted: refused before the name is looked at.
  for (int i = std::stoi(count("SELECT COUNT(*) FROM agents")); i < 50; ++i)
    agent("h" + std::to_string(i), "h" + std::to_string(i), "edit", true, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), "50");
  EXPECT_EQ(error(create("Builder"), team_t0 + 7'200'000), "Agent limit reached");
}

}  // namespace
}  // namespace pellakin::ipc

namespace pellakin::ipc {
namespace {

// A sandboxed maker's teammate works in the maker's folder, sandboxed, with the git record the
// engine keeps for that folder: a gitfile the run wrote there since leads its walls nowhere.
TEST_F(TeamRequests, ASandboxedMakersTeammateIsWalledInTheMakersFolder) {
  const stdfs::path ws = workspace("a1");
  engine_.exec("UPDATE agents SET provider = 'claude', coding_json = '{\"enabled\":true,\"sandbox\":true}' "
               "WHERE id = 'a1'");
  // The run writes a gitfile naming a repository outside its roots into its folder.
  const stdfs::path elsewhere = engine_.dir().path() / "elsewhere.git";
  stdfs::create_directories(elsewhere / "objects");
  stdfs::create_directories(elsewhere / "refs");
  std::ofstream(elsewhere / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(ws / ".git") << "gitdir: " << elsewhere.string() << "\n";

  EXPECT_EQ(result(create("Helper", "look")), "Helper");
  // Its first task keeps the maker and what the maker's runs reach, to be judged again when it
  // comes up.
  const approvals::RunReach maker = approvals::run_reach(*engine_.core(), *core::get_agent(*engine_.core(), "a1"));
  ASSERT_TRUE(approvals::walled(maker));
  EXPECT_EQ(count("SELECT t.sender_id || ' ' || t.sender_reach FROM tasks t JOIN agents a ON a.id = t.agent_id "
                  "WHERE a.name = 'Helper'"),
            "a1 " + std::to_string(maker.grants));
  EXPECT_EQ(count("SELECT workspace || ':' || access || ':' || collab FROM agents WHERE name = 'Helper'"),
            stdfs::canonical(ws).string() + ":edit:0");
  EXPECT_EQ(count("SELECT json_extract(coding_json, '$.enabled') || json_extract(coding_json, '$.sandbox') || "
                  "json_extract(coding_json, '$.workspaceMode') FROM agents WHERE name = 'Helper'"),
            "11project");
  const std::string helper_git = count("SELECT IFNULL(git_record, '') FROM agents WHERE name = 'Helper'");
  EXPECT_EQ(helper_git.find("elsewhere"), std::string::npos) << helper_git;
  EXPECT_NE(helper_git.find(stdfs::canonical(ws).string()), std::string::npos) << helper_git;

  // Only a claude agent with edit access runs in its own sandbox, and worktree chats work
  // outside the maker's folder.
  Json codex = create("Cody");
  codex["provider"] = "codex";
  EXPECT_EQ(error(codex), "A sandboxed agent can make only claude agents with edit access, which run in the sandbox too");
  engine_.exec("UPDATE agents SET coding_json = '{\"enabled\":true,\"sandbox\":true,\"workspaceMode\":\"worktree\"}' "
               "WHERE id = 'a1'");
  EXPECT_EQ(error(create("Tree")), "A sandboxed agent that works in worktrees cannot make agents; ask the user to make one");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE name IN ('Cody', 'Tree')"), "0");

  // An agent-protocol agent that asks first runs in walls of its own: it makes no agent without them.
  engine_.exec("UPDATE agents SET provider = 'copilot', access = 'ask', coding_json = '{}' WHERE id = 'a1'");
  EXPECT_EQ(error(create("Asked")), "A sandboxed agent can make only claude agents with edit access, which run in the "
                                    "sandbox too");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE name = 'Asked'"), "0");

  // An agent of the service is walled by the coding wall, whose walls hide the home a local
  // agent's read: it makes none.
  engine_.exec("UPDATE agents SET provider = 'claude', access = 'edit', coding_json = "
               "'{\"enabled\":true,\"sandbox\":true}' WHERE id = 'a1'");
  engine_.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at) VALUES ('ra1', 'a1', 1)");
  EXPECT_EQ(error(create("Serviced")), "An agent of the service cannot make agents: their walls would be wider than its "
                                       "own; ask the user to make one");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE name = 'Serviced'"), "0");
}

}  // namespace
}  // namespace pellakin::ipc
