// The time functions as the test tool prints them, in a child process with its own TZ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/agent_db_fixture_test.hpp"
#include "desktop/src/time/day_db_fixture_test.hpp"
#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::time {
namespace {

struct ToolAnswer {
  int code = -1;
  std::string out;
  std::string err;
};

process::Command timetool(const std::string& tz) {
  const char* dir = std::getenv("CORVESSA_TEST_BIN_DIR");
  process::Command cmd(std::string(dir ? dir : "desktop") + "/cv-timetool");
  cmd.env("TZ", tz);
  return cmd;
}

ToolAnswer run_timetool(const std::vector<std::string>& args, const std::string& tz = "UTC") {
  auto cmd = timetool(tz);
  cmd.args(args).std_in(process::Stdio::null);
  auto ran = process::run(cmd, {.timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  if (!ran) return {};
  return {ran->status.code, ran->out, ran->err};
}

// The answers to a table of calls from one start of the tool (a start loads the whole desktop
// library), each as its own start would give it.
std::vector<ToolAnswer> run_timetool_batch(const std::vector<std::vector<std::string>>& calls,
                                           const std::string& tz = "UTC") {
  std::string input;
  for (const auto& args : calls) input += nlohmann::json(args).dump() + "\n";
  auto cmd = timetool(tz);
  cmd.arg("batch");
  auto ran = process::run(cmd, {.input = input, .timeout = std::chrono::seconds(30)});
  std::vector<ToolAnswer> answers;
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  if (ran) {
    EXPECT_EQ(ran->status.code, 0) << ran->err;
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
      auto answer = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(answer.is_object()) << line;
      if (!answer.is_object()) break;
      answers.push_back({answer.value("code", -1), answer.value("out", ""), answer.value("err", "")});
    }
  }
  EXPECT_EQ(answers.size(), calls.size()) << (ran ? ran->err : "");
  answers.resize(calls.size());
  return answers;
}

// The arguments of each case of a table.
template <class Case>
std::vector<std::vector<std::string>> args_of(const Case& cases) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : cases) out.push_back(c.args);
  return out;
}

TEST(TimeTool, LocalDaysInTheSystemZone) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"day-start", "20240309"}, "1709974800000\n"},
      {{"day-start", "20240310"}, "1710057600000\n"},
      {{"day-start", "20241102"}, "1730534400000\n"},
      {{"day-start", "20241103"}, "1730624400000\n"},
      {{"local-day", "1710057599999"}, "20240309\n"},
      {{"local-day", "1710057600000"}, "20240310\n"},
      {{"day-start", "20240101", "--fixed", "120"}, "1704074400000\n"},
      {{"day-start", "20240101", "--zone", "Asia/Kathmandu"}, "1704060900000\n"},
      {{"add-days", "20240229", "1"}, "20240301\n"},
  };
  const auto answers = run_timetool_batch(args_of(cases), "America/New_York");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(answers[i].code, 0) << c.args[0] << " " << c.args[1] << ": " << answers[i].err;
    EXPECT_EQ(answers[i].out, c.out) << c.args[0] << " " << c.args[1];
  }
  auto unknown = run_timetool({"day-start", "20240101", "--zone", "Nowhere/Atlantis"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "unknown zone\n");
}

TEST(TimeTool, ConnectionsRulesKeysAndRemotes) {
  pellakin::testing::TempDir dir;
  const auto file = dir / "time.db";
  auto missing = run_timetool({"open", "--mode", "query", file.string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "SQLite: unable to open database file: " + file.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  auto created = run_timetool({"open", "--mode", "writer", file.string()});
  EXPECT_EQ(created.out, "wal\n") << created.err;

  {
    auto writer = open_time_db(file, TimeDbMode::writer);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->db.exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value);"
        "CREATE TABLE project (id INTEGER PRIMARY KEY, key TEXT, name TEXT, merged_into INTEGER);"
        "CREATE TABLE project_alias (value TEXT, project_id INTEGER, kind TEXT, retired_ms INTEGER);"
        "INSERT INTO project VALUES (1, 'github:acme/a', 'A', NULL), (2, 'github:acme/b', 'B', NULL);"
        "INSERT INTO project_alias VALUES ('~/Code', 1, 'path', NULL), ('~/Code/app', 2, 'path', NULL);"
        "INSERT INTO meta VALUES ('user_rules', '{\"sites\": {\"instagram.com\": \"work\"}}');"));
  }
  const std::string db = file.string();
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"open", "--mode", "query", db}, "wal\n"},
      {{"classify", "--bundle", "com.apple.Safari", "--host", "instagram.com", "--path", "/reels"}, "entertainment\n"},
      {{"classify", "--bundle", "com.apple.Safari", "--host", "instagram.com", "--path", "/reels", "--db", db}, "work\n"},
      {{"classify", "--bundle", "com.acme.Chat", "--category", "public.app-category.social-networking"},
       "communication\n"},
      {{"project-key", "/Users/ann/Code/app/src", "--home", "/Users/ann", "--db", db}, "github:acme/b\n"},
      {{"project-key", "/Users/ann/Codebase", "--home", "/Users/ann", "--db", db}, "pseudo:ai-chat\n"},
      {{"parse-remote", "git@github.com:Acme/Widgets.git"}, "github Acme Widgets\n"},
      {{"parse-remote", "dokku@host:shop"}, "dokku shop\n"},
      {{"parse-remote", "dokku@host:tmp-x"}, "none\n"},
  };
  const auto answers = run_timetool_batch(args_of(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(answers[i].code, 0) << c.args[0] << ": " << answers[i].err;
    EXPECT_EQ(answers[i].out, c.out) << c.args[0] << " " << c.args[1];
  }
}

TEST(TimeTool, ReportsOfARangeOfDays) {
  DayDbFixture f;
  const auto ny = named_zone("America/New_York");
  ASSERT_TRUE(ny);
  const int64_t start = day_start_ms(20240310, *ny);  // 04:00 local, the first day of summer time
  f.event({start - 600'000, start + 1'200'000, "com.example.plain", "x"});
  const std::string db = f.file().string();
  const std::string missing = (f.dir / "none.db").string();
  auto day_text = [](const std::string& date, const std::string& minutes) {
    return R"({"by_category":[{"category":"other","minutes":)" + minutes + R"(}],"by_project":[],"date":")" + date +
           R"(","distraction_min":0,"focus_min":0,"focus_sessions":[],"tracked_min":)" + minutes + R"(,"work_min":0})";
  };
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--db", db, "--from", "20240309", "--to", "20240310", "--zone", "America/New_York"}, 0,
       "{\"days\":[" + day_text("2024-03-09", "10") + "," + day_text("2024-03-10", "20") + "]}\n", ""},
      {{"--db", db, "--from", "20240101", "--to", "20240201", "--fixed", "0"}, 1, "", "at most 31 days\n"},
      {{"--db", db, "--from", "20240102", "--to", "20240101", "--fixed", "0"}, 1, "", "from must be on or before to\n"},
      {{"--db", missing, "--from", "20240101", "--to", "20240101", "--fixed", "0"}, 0, "{\"days\":[]}\n", ""},
  };
  std::vector<std::vector<std::string>> calls;
  for (const auto& c : cases) {
    auto& args = calls.emplace_back(c.args);
    args.insert(args.begin(), "report");
    args.insert(args.end(), {"--home", f.home});
  }
  const auto answers = run_timetool_batch(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(answers[i].code, c.code) << c.args[5];
    EXPECT_EQ(answers[i].out, c.out) << c.args[5];
    EXPECT_EQ(answers[i].err, c.err) << c.args[5];
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(TimeTool, AgentPricesReportsAndSyncExtras) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } prices[] = {
      {{"price", "gpt-5.4", "200000", "0", "0", "0", "0"}, "0.5\n"},
      {{"price", "gpt-5.4", "200000", "0", "0", "0", "0", "--tier", "batch"}, "0.25\n"},
      {{"price", "gpt-5.4 [1m]", "1", "0", "0", "0", "0"}, "unpriced\n"},
      {{"price", "claude-opus-4-6", "1", "0", "0", "0", "0", "--speed", "fast"}, "unpriced\n"},
  };
  pellakin::testing::TempDir dir;
  {
    agents::AgentDbFixture f(dir / "time.db");
    f.add_project("dir:a", "Alpha", "/w/a");
    const int64_t ten = agents::kAgentDayMs + 600 * agents::kMinuteMs;
    f.add_file("claude", "s1", "", "/w/a", agents::every(ten, ten + 5 * agents::kMinuteMs));
  }
  auto calls = args_of(prices);
  calls.push_back({"agents", "--db", (dir / "time.db").string(), "--from", std::to_string(agents::kAgentDayMs), "--to",
                   std::to_string(agents::kAgentDayMs + 86'400'000), "--map", "dir:a=P9", "--home", "/home/ada"});
  calls.push_back({"sync-extras", "--db", (dir / "none.db").string(), "--zone", "UTC", "--home", "/h"});
  const auto answers = run_timetool_batch(calls);
  for (std::size_t i = 0; i < std::size(prices); ++i)
    EXPECT_EQ(answers[i].out, prices[i].out) << prices[i].args[1] << ": " << answers[i].err;
  const auto& report = answers[std::size(prices)];
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_NE(report.out.find(R"("agent_ms":300000,"wall_ms":300000,)"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find(R"("key":"cv:P9","name":"Alpha","corvessa_project_id":"P9")"), std::string::npos)
      << report.out;
  const auto& extras = answers.back();
  EXPECT_EQ(extras.out, "{}\n") << extras.err;
}

TEST(TimeTool, SharedTextHelpers) {
  const std::string accented = "e\xCC\x81\xCC\x81\xCC\x81";
  const std::string ksha = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7";
  const std::string sorted_hash = "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772";  // {"a":2,"b":1}
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"redact", accented + "x", "3"}, "\n"},
      {{"redact", accented + "x", "4"}, accented + "\n"},
      {{"redact", ksha, "2"}, "\n"},
      {{"redact", ksha, "3"}, ksha + "\n"},
      {{"payload-hash", R"({"b":1,"a":2})"}, sorted_hash + "\n"},
      {{"payload-hash", R"({"a":2,"b":1})"}, sorted_hash + "\n"},
      {{"backup-day", "daily-20240309.db"}, "20240309\n"},
      {{"backup-day", "daily--5.db"}, "-5\n"},
      {{"backup-day", "daily-12a.db"}, "none\n"},
      {{"fold", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0"}, "cafe deja\n"},
      {{"mention", "cafedeja", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0"}, "0 8\n"},
      {{"mention", "CAF", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0"}, "1 8\n"},
      {{"mention", "d\xC3\xA9ja", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0"}, "2 8\n"},
      {{"mention", "xyz", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0"}, "none\n"},
      {{"mention", "", "   "}, "0 0\n"},
      {{"mention", "", "Tools"}, "1 5\n"},
      {{"mention", "a", "   "}, "none\n"},
      {{"asset-entry", "a b/../c.png", "4100", "ab12"},
       R"({"name":"a b/../c.png","url":"http://127.0.0.1:4100/ab12/a%20b%2F..%2Fc.png"})" "\n"},
      {{"voice-settings", R"({"model":"whisper-small","language":" fr "})"}, "whisper-small fr\n"},
      {{"voice-settings", R"({"model":"whisper-huge","language":"en_US"})"}, "parakeet-v3-int8 auto\n"},
      {{"voice-settings", R"({"language":""})"}, "parakeet-v3-int8 auto\n"},
  };
  auto calls = args_of(cases);
  calls.push_back({"asset-entry", "a", "65536", "t"});
  const auto answers = run_timetool_batch(calls);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(answers[i].code, 0) << c.args[0] << ": " << answers[i].err;
    EXPECT_EQ(answers[i].out, c.out) << c.args[0] << " " << c.args[1];
  }
  EXPECT_EQ(answers.back().code, 1);
}

TEST(TimeTool, RecordingFoldersOfARealListing) {
  pellakin::testing::TempDir dir;
  const std::vector<std::string> folders = {"0a1b2c3d-0000-4000-8000-000000000001",
                                            "{0A1B2C3D-0000-4000-8000-000000000002}",
                                            "urn:uuid:0a1b2c3d-0000-4000-8000-000000000003",
                                            "0a1b2c3d00004000800000000000000f"};
  for (const auto& f : folders) dir.write("recs/" + f + "/audio.raw", "x");
  dir.write("recs/notes/a", "");
  dir.write("recs/11111111-2222-4333-8444-555555555555", "a file");
  dir.write("target/a", "");
  std::filesystem::create_directory_symlink(dir / "target", dir / "recs/22222222-2222-4333-8444-555555555555");
  auto answer = run_timetool({"recordings", (dir / "recs").string()});
  ASSERT_EQ(answer.code, 0) << answer.err;
  std::vector<std::string> listed;
  std::istringstream lines(answer.out);
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  std::sort(listed.begin(), listed.end());
  auto want = folders;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

}  // namespace
}  // namespace pellakin::desktop::time
