#include "engine/src/core/trace_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::core {
namespace {

namespace stdfs = std::filesystem;

struct TraceFixture : ::testing::Test {
  testing::TempDir dir;
  Core core;
  TraceFixture() {
    core.data_dir = dir.path();
    core.trace_enabled = true;
  }
  std::string line(int64_t at, const std::string& kind, const std::string& detail = "d") {
    return trace_line_json({at, kind, std::nullopt, detail}) + "\n";
  }
  void write(int n, const std::string& content) {
    std::ofstream(trace_log_path(dir.path(), n), std::ios::binary) << content;
  }
  std::vector<int64_t> read_ats(std::optional<int64_t> limit) {
    auto r = read_trace_lines(core, limit);
    EXPECT_TRUE(r.has_value()) << r.error();
    std::vector<int64_t> out;
    if (r) {
      for (auto& l : *r) out.push_back(l.at);
    }
    return out;
  }
};

TEST_F(TraceFixture, WritesOneCompactLineWithPrivateMode) {
  set_test_clock_ms(1234);
  write_trace_line(core, "task.start", "a1", "task 7");
  write_trace_line(core, "data.export", std::nullopt, "archive written");
  set_test_clock_ms(0);
  auto p = trace_log_path(dir.path(), 0);
  EXPECT_EQ(testing::read_file(p),
            "{\"at\":1234,\"kind\":\"task.start\",\"agentId\":\"a1\",\"detail\":\"task 7\"}\n"
            "{\"at\":1234,\"kind\":\"data.export\",\"agentId\":null,\"detail\":\"archive written\"}\n");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFixture, WritesNothingWhileTracingIsOff) {
  core.trace_enabled = false;
  write_trace_line(core, "task.start", "a1", "task 7");
  EXPECT_FALSE(stdfs::exists(trace_log_path(dir.path(), 0)));
}

TEST(TraceDetail, IsRedactedFlattenedPathFreeAndCut) {
  rt::register_secrets({"hunter2-secret-value"});
  struct Case {
    std::string in, out;
  } cases[] = {
      {"copy  /Users/me/project/file.txt\nto ~/a/b", "copy <path> to <path>"},
      {"  lead and\ttrail  ", "lead and trail"},
      {"single /tmp step stays, a/b relative too", "single /tmp step stays, a/b relative too"},
      {"C:\\Users\\me\\x and /a/b/", "<path> and <path>"},
      {"token hunter2-secret-value here", "token [REDACTED] here"},
      {std::string(400, 'a'), std::string(300, 'a')},
      // The 300th byte falls inside a two-byte character: cut before it.
      {std::string(299, 'a') + "\xc3\xa9" + "zz", std::string(299, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_trace_detail(c.in), c.out) << c.in;
}

TEST_F(TraceFixture, RotatesAtFiveMebibytesAndKeepsThreeOldFiles) {
  write(0, std::string(trace_rotate_bytes - 1, 'x'));
  set_test_clock_ms(1000);
  write_trace_line(core, "k", std::nullopt, "appended");
  set_test_clock_ms(0);
  EXPECT_FALSE(stdfs::exists(trace_log_path(dir.path(), 1)));
  EXPECT_EQ(stdfs::file_size(trace_log_path(dir.path(), 0)), trace_rotate_bytes - 1 + line(1000, "k", "appended").size());

  write(0, std::string(trace_rotate_bytes, 'a'));
  write(1, "one");
  write(2, "two");
  write(3, "three");
  write_trace_line(core, "k", std::nullopt, "fresh");
  EXPECT_EQ(stdfs::file_size(trace_log_path(dir.path(), 1)), trace_rotate_bytes);
  EXPECT_EQ(testing::read_file(trace_log_path(dir.path(), 2)), "one");
  EXPECT_EQ(testing::read_file(trace_log_path(dir.path(), 3)), "two");  // the oldest is replaced
  auto fresh = read_trace_lines(core, 1);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].detail, "fresh");
}

TEST_F(TraceFixture, LimitIsClampedAndFilesAreWalkedNewestFirst) {
  std::string older, current;
  for (int i = 1; i <= 1200; ++i) older += line(i, "old");
  for (int i = 2001; i <= 2003; ++i) current += line(i, "new");
  write(1, older);
  write(0, current);
  EXPECT_EQ(read_ats(5), (std::vector<int64_t>{2003, 2002, 2001, 1200, 1199}));
  EXPECT_EQ(read_ats(0).size(), 1u);
  EXPECT_EQ(read_ats(-5).size(), 1u);
  EXPECT_EQ(read_ats(std::nullopt).size(), 200u);
  auto all = read_ats(5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.back(), 1200 - 996);
}

TEST_F(TraceFixture, MissingCurrentFileStartsWithTheFirstRotatedOneAndGapsAreSkipped) {
  write(1, line(10, "a"));
  write(3, line(30, "c") + line(31, "c"));
  EXPECT_EQ(read_ats(10), (std::vector<int64_t>{10, 31, 30}));
  EXPECT_EQ(trace_lines_reply(*read_trace_lines(core, 1)),
            "[{\"at\":10,\"kind\":\"a\",\"agentId\":null,\"detail\":\"d\"}]");
}

TEST(TraceLineParse, AcceptsTheTwoFormsAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"at":1,"kind":"k","agentId":"a","detail":"d"})", true},
      {R"(  {"detail":"d","kind":"k","at":-5}  )", true},
      {R"({"at":1,"kind":"k","agentId":null,"detail":"d","seq":{"x":[1,2]}})", true},
      {R"({"at":1,"kind":"k","detail":"d","seq":1,"seq":2})", true},
      {R"([1,"k",null,"d"])", true},
      {R"([1,"k","a","d"])", true},
      {R"({"at":9223372036854775807,"kind":"k","detail":"d"})", true},
      {R"({"at":9223372036854775808,"kind":"k","detail":"d"})", false},
      {R"({"at":1.5,"kind":"k","detail":"d"})", false},
      {R"({"at":1e3,"kind":"k","detail":"d"})", false},
      {R"({"at":1,"detail":"d"})", false},
      {R"({"at":1,"kind":"k","detail":"d","detail":"e"})", false},
      {R"({"at":1,"kind":"k","agentId":5,"detail":"d"})", false},
      {R"({"at":1,"kind":["k"],"detail":"d"})", false},
      {R"([1,"k","d"])", false},
      {R"([1,"k",null,"d",5])", false},
      {R"({"at":1,"kind":"k","detail":"d"} x)", false},
      {R"({"at":1,"kind":"k","detail":"d","extra":})", false},
      {"", false},
      {"   ", false},
      {"42", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_trace_line(c.text).has_value(), c.ok) << c.text;
  auto l = parse_trace_line(R"({"at":3,"kind":"k","agentId":"a","detail":"d"})");
  EXPECT_EQ(*l, (TraceLine{3, "k", "a", "d"}));
}

TEST_F(TraceFixture, BadLinesAreSkippedButABadFileFailsTheRead) {
  write(0, line(1, "a") + "{\"at\":2,\"kind\":\"k\",\"detail\":\"x\",\"detail\":\"y\"}\n" + "junk\n" +
               "{\"at\":3,\"kind\":\"k\",\"detail\":\"crlf\"}\r\n");
  auto r = read_trace_lines(core, 10);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].detail, "crlf");
  EXPECT_EQ((*r)[1].at, 1);

  write(1, line(5, "b") + "\xff\n");
  auto bad = read_trace_lines(core, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

TEST_F(TraceFixture, ClearingRemovesEveryFileAndStopsAtTheFirstFailure) {
  EXPECT_TRUE(clear_trace_files(core).has_value());  // nothing there
  write(2, "x");
  EXPECT_TRUE(clear_trace_files(core).has_value());
  EXPECT_FALSE(stdfs::exists(trace_log_path(dir.path(), 2)));

  write(0, "a");
  stdfs::create_directory(trace_log_path(dir.path(), 1));
  write(2, "b");
  write(3, "c");
  auto r = clear_trace_files(core);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_FALSE(stdfs::exists(trace_log_path(dir.path(), 0)));
  EXPECT_TRUE(stdfs::exists(trace_log_path(dir.path(), 2)));
  EXPECT_TRUE(stdfs::exists(trace_log_path(dir.path(), 3)));
}

}  // namespace
}  // namespace pellakin::core
