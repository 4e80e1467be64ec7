#include <gtest/gtest.h>

#include <sstream>

#include "base/json/json_forms.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/agent_db_fixture_test.hpp"
#include "desktop/src/agents/mcp_tools.hpp"
#include "desktop/src/time/store/time_schema.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop::agents {
namespace {

using pellakin::testing::TempDir;

struct McpRun {
  std::string out;
  process::ExitStatus status;
};

// The built program with --mcp over pipes; TZ fixed so the local days are UTC days.
McpRun run_mcp_server(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env = {{"TZ", "UTC"}},
                      const std::vector<std::string>& unset = {}, const std::optional<std::string>& cwd = {}) {
  process::Command cmd(desktop::testing::desktop_bin_dir() + "/corvessa-desktop");
  cmd.args(args).std_err(process::Stdio::null);
  for (const auto& [k, v] : env) cmd.env(k, v);
  for (const auto& k : unset) cmd.env_remove(k);
  if (cwd) cmd.cwd(*cwd);
  auto done = process::run(cmd, {.input = input, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(done) << (done ? "" : done.error());
  if (!done) return {};
  return {done->out, done->status};
}

std::vector<Json> reply_lines(const std::string& out) {
  std::vector<Json> replies;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    replies.push_back(parsed ? *parsed : Json());
  }
  return replies;
}

std::string tool_call(int id, const std::string& name, const std::string& arguments_json) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments_json + "}}\n";
}

Json tool_text(const std::string& text, bool is_error) {
  return {{"content", Json::array({{{"text", text}, {"type", "text"}}})}, {"isError", is_error}};
}

std::string error_line(int code, const std::string& message, const std::string& id) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// A ping of exactly `size` bytes.
std::string padded_ping(int id, std::size_t size) {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"ping","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

constexpr const char* kNoTimeDb = "time.db not found: turn on time tracking in Corvessa Desktop first";

TEST(McpServer, AnswersEachLineInOrder) {
  const std::string init = R"({"capabilities":{"tools":{}},"protocolVersion":"VERSION",)"
                           R"("serverInfo":{"name":"corvessa-desktop","version":"0.2.5"}})";
  auto initialized = [&](const std::string& id, const std::string& version) {
    std::string r = init;
    r.replace(r.find("VERSION"), 7, version);
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + r + "}";
  };
  struct Case {
    std::string line;
    std::string reply;  // empty: no reply
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"[1]", error_line(-32600, "Invalid Request", "null")},
      {"{", error_line(-32700, "Parse error", "null")},
      {"\"ping\"", error_line(-32600, "Invalid Request", "null")},
      {R"({"id":7,"method":"resources/list"})", error_line(-32601, "Method not found", "7")},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"method":"no/such/method"})", ""},
      {R"({"id":"a","method":5})", error_line(-32600, "Invalid Request", "\"a\"")},
      {R"({"method":5})", ""},
      {"", ""},
      {"   \t ", ""},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\r", initialized("1", "2024-11-05")},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":5}})", initialized("2", "2025-06-18")},
      {R"({"id":3,"method":"initialize"})", initialized("3", "2025-06-18")},
      // A version the server does not speak is answered with the one it does.
      {R"({"id":"v","method":"initialize","params":{"protocolVersion":"1999-01-01"}})", initialized("\"v\"", "2025-06-18")},
      {R"({"id":)" + std::string(600, '[') + std::string(600, ']') + R"(,"method":"ping"})",
       error_line(-32700, "Parse error", "null")},
      {R"({"id":{"b":[1]},"method":"ping"})", R"({"id":{"b":[1]},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"Time_summary"}})", error_line(-32602, "Unknown tool", "4")},
      {R"({"id":5,"method":"tools/call","params":{"name":7}})", error_line(-32602, "Unknown tool", "5")},
      {R"({"id":6,"method":"tools/call","params":[]})", error_line(-32602, "Unknown tool", "6")},
      {R"({"id":8,"method":"tools/call","params":{"name":"time.summary","arguments":[]}})",
       error_line(-32602, "arguments must be an object", "8")},
      {R"({"id":9,"method":"tools/call","params":{"name":"agents_summary","arguments":"x"}})",
       error_line(-32602, "arguments must be an object", "9")},
      // Invalid UTF-8, inside a text or outside, is answered and the server serves on.
      {"{\"id\":10,\"method\":\"ping\",\"x\":\"\xff\"}", error_line(-32700, "Parse error", "null")},
      {"\xc3\x28", error_line(-32700, "Parse error", "null")},
      {R"({"id":11,"method":"ping"})", R"({"id":11,"jsonrpc":"2.0","result":{}})"},
      // A line as long as the bound is read whole; one byte more is cut and answered as
      // unreadable once, its tail not taken for a line of its own.
      {padded_ping(12, json::max_mcp_line_bytes), R"({"id":12,"jsonrpc":"2.0","result":{}})"},
      {padded_ping(13, json::max_mcp_line_bytes + 1), error_line(-32700, "Parse error", "null")},
      {R"({"id":14,"method":"ping"})", R"({"id":14,"jsonrpc":"2.0","result":{}})"},
  };
  std::string input, want;
  for (const auto& c : cases) {
    input += c.line + "\n";
    if (!c.reply.empty()) want += c.reply + "\n";
  }
  TempDir dir;
  auto run = run_mcp_server({"--mcp", "--data-dir", dir.path().string()}, input);
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.status.signal, 0);
}

TEST(McpServer, ListsTheTwoReadOnlyTools) {
  TempDir dir;
  auto run = run_mcp_server({"--mcp", "--data-dir", dir.path().string()}, R"({"id":1,"method":"tools/list"})" "\n");
  auto replies = reply_lines(run.out);
  ASSERT_EQ(replies.size(), 1u) << run.out;
  const Json& tools = replies[0]["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "time_summary");
  EXPECT_EQ(tools[1]["name"], "agents_summary");
  for (const auto& tool : tools) {
    EXPECT_EQ(tool["annotations"], Json::parse(R"({"readOnlyHint":true})"));
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_FALSE(tool["inputSchema"].contains("required"));
    EXPECT_EQ(tool["inputSchema"]["properties"]["from"]["type"], "string");
  }
  EXPECT_TRUE(tools[1]["description"].get<std::string>().starts_with("Claude Code and Codex agent hours"));
}

TEST(McpServer, ArgumentErrorsComeBeforeTheMissingDatabase) {
  TempDir dir;
  struct Case {
    std::string tool;
    std::string arguments;
    std::string reply;  // the error reply's message, or empty for a tool result
    std::string text = kNoTimeDb;
  } cases[] = {
      {"time_summary", "{}", ""},
      {"time.summary", "null", ""},
      {"time_summary", R"({"from":"2026-3-1"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"-001-03-01"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"+001-03-01"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":20260301})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"2026-13-01"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"2026-03-32"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"2026-03-01-"})", "from must be YYYY-MM-DD"},
      // Days the calendar does not have are refused like a malformed text; leap days only in leap years.
      {"time_summary", R"({"from":"2026-02-30"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"2025-02-29"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"1900-02-29"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"2026-04-31"})", "from must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"2026-00-10"})", "from must be YYYY-MM-DD"},
      {"agents_summary", R"({"from":"2026-03-01","to":"2026-06-31"})", "to must be YYYY-MM-DD"},
      {"time_summary", R"({"from":"2024-02-29"})", ""},
      {"time_summary", R"({"from":"2000-02-29"})", ""},
      {"time_summary", R"({"from":"2026-01-31","to":"2026-02-28"})", ""},
      {"agents_summary", R"({"from":null,"to":"soon"})", "to must be YYYY-MM-DD"},
      {"agents_summary", R"({"from":"2026-03-02","to":"2026-03-01"})", "from must be on or before to"},
      // The missing file wins over a range that is too long.
      {"agents_summary", R"({"from":"2025-03-01","to":"2025-04-01"})", ""},
  };
  std::string input;
  for (std::size_t i = 0; i < std::size(cases); ++i) input += tool_call(static_cast<int>(i), cases[i].tool, cases[i].arguments);
  auto run = run_mcp_server({"--mcp", "--data-dir", dir.path().string()}, input);
  auto replies = reply_lines(run.out);
  ASSERT_EQ(replies.size(), std::size(cases)) << run.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].arguments);
    if (cases[i].reply.empty()) {
      EXPECT_EQ(replies[i]["result"], tool_text(cases[i].text, true));
    } else {
      EXPECT_EQ(json::write_sorted(replies[i]), error_line(-32602, cases[i].reply, std::to_string(i)));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "time.db"));
}

TEST(McpServer, DayArgumentsTakeDatesAsWritten) {
  struct Case {
    const char* arguments;
    uint32_t day;
  } cases[] = {
      {R"({"from":"2024-02-29"})", 20240229},
      {R"({"from":"0000-01-01"})", 101},
      {R"({"from":"9999-12-31"})", 99991231},
      {R"({"other":"x"})", 20260310},
      {R"({"from":null})", 20260310},
      {"[]", 20260310},
  };
  for (const auto& c : cases) {
    auto day = day_argument(Json::parse(c.arguments), "from", 20260310);
    ASSERT_TRUE(day) << c.arguments;
    EXPECT_EQ(*day, c.day) << c.arguments;
  }
  EXPECT_EQ(format_day(20250301), "2025-03-01");
  EXPECT_EQ(format_day(101), "0000-01-01");
}

// A time.db made by the tracker's schema step with one hour of one editor window on 2026-03-10.
std::filesystem::path seeded_time_db(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto path = folder / "time.db";
  auto db = time::open_time_db(path, time::TimeDbMode::writer);
  EXPECT_TRUE(db) << db.error().display();
  if (!db) return path;
  auto made = time::create_time_schema(*db, 1'773'100'000'000, "/home/ada");
  EXPECT_TRUE(made) << made.error().display();
  for (const char* sql : {
           "INSERT INTO app_run(id, started_ms, last_beat_ms, version, toolchain) VALUES (1, 0, 0, 'test', 'cpp')",
           "INSERT INTO app(bundle_id, name) VALUES ('org.example.editor', 'Editor')",
           "INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id) "
           "VALUES (1, 1773136800000, 1773140400000, 0, 20260310, (SELECT id FROM app))",
           "PRAGMA wal_checkpoint(TRUNCATE)",
       }) {
    auto r = db->db.exec(sql);
    EXPECT_TRUE(r) << r.error().message << "\n" << sql;
  }
  return path;
}

TEST(McpServer, TimeSummaryReadsTheDaysAndNeverWrites) {
  TempDir dir;
  auto db_file = seeded_time_db(dir / "data");
  const std::string before = pellakin::testing::read_file(db_file);
  const std::string input = tool_call(1, "time_summary", R"({"from":"2026-03-10"})") +
                            tool_call(2, "time_summary", R"({"from":"2026-03-01","to":"2026-03-31"})") +
                            tool_call(3, "time_summary", R"({"from":"2026-03-01","to":"2026-04-01"})") +
                            tool_call(4, "agents_summary", R"({"from":"2026-03-01","to":"2026-04-01"})") +
                            tool_call(5, "time_summary", "{}");
  // The server's today lies between these two (UTC days from 04:00).
  const uint32_t first_today = time::local_day_from_ms(time::epoch_ms_now(), 0);
  auto run = run_mcp_server({"--mcp", "--data-dir", (dir / "data").string()}, input);
  const uint32_t last_today = time::local_day_from_ms(time::epoch_ms_now(), 0);
  auto replies = reply_lines(run.out);
  ASSERT_EQ(replies.size(), 5u) << run.out;

  ASSERT_EQ(replies[0]["result"]["isError"], false) << run.out;
  const std::string text = replies[0]["result"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("{\n  \"days\": [\n    {\n")) << text;
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  ASSERT_EQ((*doc)["days"].size(), 1u);
  const Json& day = (*doc)["days"][0];
  EXPECT_EQ(day["date"], "2026-03-10");
  EXPECT_EQ(day["tracked_min"], 60);
  EXPECT_EQ(day["focus_sessions"], Json::array());
  EXPECT_TRUE(text.find("\"focus_sessions\": []") != std::string::npos) << text;
  EXPECT_EQ(text.find("Editor"), std::string::npos) << "no app names";

  auto month = json::parse(replies[1]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(month);
  EXPECT_EQ((*month)["days"].size(), 31u);
  EXPECT_EQ((*month)["days"][30]["date"], "2026-03-31");

  EXPECT_EQ(replies[2]["result"], tool_text("at most 31 days", true));
  EXPECT_EQ(json::write_sorted(replies[3]), error_line(-32602, "at most 31 days", "4"));
  auto today = json::parse(replies[4]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(today) << run.out;
  ASSERT_EQ((*today)["days"].size(), 1u);
  const std::string date = (*today)["days"][0]["date"];
  EXPECT_TRUE(date == format_day(first_today) || date == format_day(last_today)) << date;
  EXPECT_EQ(pellakin::testing::read_file(db_file), before);
}

TEST(McpServer, AgentsSummaryReportsTheSessionsHoursAndModels) {
  TempDir dir;
  const auto db_file = dir / "data" / "time.db";
  std::filesystem::create_directories(dir / "data");
  {
    AgentDbFixture f(db_file);
    f.add_project("dir:a", "Alpha", "/w/a");
    const int64_t ten = kAgentDayMs + 10 * 60 * kMinuteMs;
    const int64_t one = f.add_file("claude", "s1", "", "/w/a", every(ten, ten + 30 * kMinuteMs));
    f.add_file("codex", "c2", "", "/w/b", every(ten, ten + 30 * kMinuteMs));
    f.add_usage(one, "claude",
                {{.msg_key = "m1", .model = "claude-sonnet-4-5", .cwd = "/w/a", .ts_ms = ten, .input = 1000, .output = 2000},
                 {.msg_key = "m2", .model = "Claude-Sonnet-4-5-20250929", .cwd = "/w/a", .ts_ms = ten + 1, .input = 500},
                 {.msg_key = "m3", .model = "mystery-1", .cwd = "/w/a", .ts_ms = ten + 2, .input = 7}});
    f.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  dir.write("data/time_settings.json", R"({"project_map":{"dir:a":"P-1"}})");
  const std::string before = pellakin::testing::read_file(db_file);
  auto run = run_mcp_server({"--mcp", "--data-dir", (dir / "data").string()},
                            tool_call(1, "agents_summary", R"({"from":"2026-03-10"})") +
                                tool_call(2, "agents_summary", R"({"from":"2026-03-11"})"));
  auto replies = reply_lines(run.out);
  ASSERT_EQ(replies.size(), 2u) << run.out;
  ASSERT_EQ(replies[0]["result"]["isError"], false) << run.out;
  const std::string text = replies[0]["result"]["content"][0]["text"];
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ((*doc)["note"], "agent work, not counted in tracked time");
  EXPECT_EQ((*doc)["price_table_date"], "2026-10-21");
  EXPECT_EQ((*doc)["cost_recorded_since"], "2026-03-10T10:00:00.000Z");
  EXPECT_NE(text.find("\"agent_hours\": 1.0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"wall_clock_hours\": 0.5,"), std::string::npos) << text;
  // 1,500 input and 2,000 output tokens of one model at 3 and 15 dollars a million.
  EXPECT_EQ((*doc)["api_equivalent_cost_usd"], 0.03);
  EXPECT_EQ((*doc)["unpriced_tokens"], 7);
  EXPECT_EQ(json::write_sorted((*doc)["by_model"]),
            R"([{"api_equivalent_cost_usd":0.03,"model":"claude-sonnet-4-5","priced":true,"requests":2,"tokens":3500},)"
            R"({"api_equivalent_cost_usd":0.0,"model":"mystery-1","priced":false,"requests":1,"tokens":7}])");
  ASSERT_EQ((*doc)["by_project"].size(), 2u) << text;
  // Equal agent time: the project with the cost comes first.
  const Json& mapped = (*doc)["by_project"][0];
  EXPECT_EQ(mapped["key"], "cv:P-1");
  EXPECT_EQ(mapped["project"], "Alpha");
  EXPECT_EQ(mapped["corvessa_project_id"], "P-1");
  EXPECT_EQ(mapped["agent_hours"], 0.5);

  auto quiet = json::parse(replies[1]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(quiet) << run.out;
  EXPECT_EQ((*quiet)["agent_hours"], 0.0);
  EXPECT_EQ((*quiet)["by_model"], Json::array());
  EXPECT_EQ(pellakin::testing::read_file(db_file), before);
}

TEST(McpServer, WithoutAHomeNothingIsReadFromTheWorkingFolder) {
  TempDir dir;
  seeded_time_db(dir / "Library/Application Support/app.corvessa.desktop");
  seeded_time_db(dir / ".local/share/app.corvessa.desktop");
  seeded_time_db(dir / "app.corvessa.desktop");
  auto run = run_mcp_server({"--mcp"}, tool_call(1, "time_summary", R"({"from":"2026-03-10"})"),
                            {{"TZ", "UTC"}, {"XDG_DATA_HOME", "."}}, {"HOME"}, dir.path().string());
  auto replies = reply_lines(run.out);
  ASSERT_EQ(replies.size(), 1u) << run.out;
  EXPECT_EQ(replies[0]["result"]["isError"], true) << run.out;
  EXPECT_EQ(run.status.code, 0);
}

// The official TypeScript client over stdio, installed by scripts/setup.
TEST(McpServer, TheOfficialClientConnectsAndCalls) {
  const std::filesystem::path client_dir = CORVESSA_MCP_CLIENT_DIR;
  auto node = process::find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  ASSERT_TRUE(node) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  TempDir dir;
  Json entry = {{"command", desktop::testing::desktop_bin_dir() + "/corvessa-desktop"},
                {"args", {"--mcp", "--data-dir", dir.path().string()}},
                {"env", {{"TZ", "UTC"}}}};
  Json calls = Json::array({{{"name", "time_summary"}, {"arguments", Json::object()}},
                            {{"name", "agents.summary"}, {"arguments", Json::object()}}});
  process::Command c(*node);
  c.arg((client_dir / "client.mjs").string()).args({"--entry", json::write(entry), "--calls", json::write(calls)});
  c.cwd(client_dir.string());
  auto out = process::run(c, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->err;
  auto got = json::parse(out->out);
  ASSERT_TRUE(got) << out->out;
  EXPECT_EQ((*got)["server"], Json::parse(R"({"name":"corvessa-desktop","version":"0.2.5"})"));
  EXPECT_EQ((*got)["tools"], Json::parse(R"(["time_summary","agents_summary"])"));
  for (const auto& result : (*got)["results"]) EXPECT_EQ(json::write_sorted(result), json::write(tool_text(kNoTimeDb, true)));
}

}  // namespace
}  // namespace pellakin::desktop::agents
