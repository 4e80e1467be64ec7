#include "engine/src/ipc/page_reader.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/answering_http_server.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/http/url.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/src/ipc/page_hops.hpp"

namespace pellakin::ipc {
namespace {

using pellakin::testing::TempDir;

Json call(Json arguments) { return Json{{"name", "read_page"}, {"arguments", std::move(arguments)}}; }

std::string shown(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

// A stand-in page reader: prints `page` (a file) and records its arguments, folder and
// environment.
struct FakeReader {
  TempDir dir;
  std::string program;
  explicit FakeReader(const std::string& body) {
    program = dir.write("vorn", "#!/bin/sh\n" + body, 0755).string();
  }
  std::string file(const char* name) { return pellakin::testing::read_file(dir / name); }
};

TEST(PageReader, RunsTheReaderWithItsFixedArgumentsAndCleanEnvironment) {
  FakeReader fake("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                  "{ pwd; env | sort; } > \"$(dirname \"$0\")/env\"\n"
                  "printf 'Hello page'\n");
  ::setenv("TMPDIR", fake.dir.path().c_str(), 1);
  auto got = run_page_reader(call({{"url", "  HTTPS://Example.com/A  "}}), fake.program);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(shown(got), "Hello page");
  EXPECT_EQ(fake.file("args"),
            "fetch\n--dump\nmarkdown\n--wait\nnetworkidle\n--timeout-ms\n25000\n--block-private-networks\n"
            "--block-cidrs\n" + std::string(blocked_ranges) + "\n--\nHTTPS://Example.com/A\n");
  std::string env = fake.file("env");
  // A folder of the call's own among the engine's files, not the shared TMPDIR; gone after.
  const std::string tmp = env.substr(0, env.find('\n'));
  EXPECT_EQ(std::filesystem::path(tmp).parent_path(), core::engine_temp_folder()) << env;
  EXPECT_TRUE(std::filesystem::path(tmp).filename().string().starts_with("pk-page-")) << env;
  EXPECT_FALSE(std::filesystem::exists(tmp)) << tmp;
  EXPECT_NE(env.find("HOME=" + tmp + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("TMPDIR=" + tmp + "\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("USER="), std::string::npos) << env;
}

TEST(PageReader, RefusesBadArgumentsBeforeStarting) {
  FakeReader fake("touch \"$(dirname \"$0\")/ran\"\n");
  struct Case {
    Json arguments;
    const char* want;
  } cases[] = {
      {Json::object(), "error: url must be a string"},
      {{{"url", 5}}, "error: url must be a string"},
      {{{"url", "ftp://a.example"}}, "error: read_page opens http and https addresses only"},
      {{{"url", "   "}}, "error: read_page opens http and https addresses only"},
      {{{"url", "https://a.example/x y"}}, "error: read_page needs one address without spaces"},
      {{{"url", "https://a.example/\x7f"}}, "error: read_page needs one address without spaces"},
      {{{"url", "https://a.example/\u00a0x"}}, "error: read_page needs one address without spaces"},
      {{{"url", "https://a.example/" + std::string(4096, 'a')}}, "error: read_page needs one address without spaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(run_page_reader(call(c.arguments), fake.program)), c.want) << c.arguments;
  EXPECT_FALSE(std::filesystem::exists(fake.dir / "ran"));
}

// The run's allow-list as its sandbox reads it: a name, or "*." for the hosts below one only.
TEST(PageReader, OpensOnlyTheRunsAllowedHosts) {
  FakeReader fake("printf 'page'\n");
  const std::optional<std::vector<std::string>> hosts = std::vector<std::string>{"a.example", "*.b.example"};
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://b.example/", "error: read_page cannot open b.example: this agent's sandbox reaches only its allowed hosts"},
      {"https://sub.a.example/", "error: read_page cannot open sub.a.example: this agent's sandbox reaches only its allowed hosts"},
      {"https://a.example.evil.test/", "error: read_page cannot open a.example.evil.test: this agent's sandbox reaches only its allowed hosts"},
      {"https://xb.example/", "error: read_page cannot open xb.example: this agent's sandbox reaches only its allowed hosts"},
      {"https://[::1]/", "error: read_page cannot open ::1: this agent's sandbox reaches only its allowed hosts"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(run_page_reader(call({{"url", c.url}}), fake.program, hosts)), c.want) << c.url;
  // An allowed address is asked for (its redirects are followed and checked): here only the match.
  for (const char* url : {"https://A.example./x", "http://u@a.example:8080/", "https://x.y.b.example/"})
    EXPECT_TRUE(host_allowed(http::url_host(url).value_or(""), *hosts)) << url;
  EXPECT_EQ(shown(run_page_reader(call({{"url", "https://a.example"}}), fake.program, std::vector<std::string>{})),
            "error: read_page cannot open a.example: this agent's sandbox reaches only its allowed hosts");
}

// A reader that follows redirects by itself, as a browser does: only the hop that no longer
// redirects may reach it, and no host off the list is ever asked.
TEST(PageReader, EveryRedirectHopIsCheckedBeforeAnyoneAsksForIt) {
  using pellakin::testing::AnsweringHttpServer;
  FakeReader fake("for a; do last=$a; done\necho \"$last\" > \"$(dirname \"$0\")/asked\"\n"
                  "exec curl -sSL --max-redirs 5 -- \"$last\"\n");
  AnsweringHttpServer page("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nthe page\n");
  auto moved = [](const std::string& to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const std::string elsewhere = "http://localhost:" + std::to_string(page.port()) + "/secret?k=v";
  AnsweringHttpServer to_other_host(moved(elsewhere));
  AnsweringHttpServer to_allowed(moved(page.base() + "/landed"));
  AnsweringHttpServer to_ftp(moved("ftp://127.0.0.1/x"));
  AnsweringHttpServer twice(moved(to_other_host.base() + "/again"));
  ASSERT_TRUE(page.ok() && to_other_host.ok() && to_allowed.ok() && to_ftp.ok() && twice.ok());
  const std::vector<std::string> hosts{"127.0.0.1"};
  struct Case {
    std::string url, want, reader_asked;
  } cases[] = {
      {to_allowed.base() + "/start", "the page\n", page.base() + "/landed"},
      {to_other_host.base() + "/start",
       "error: read_page cannot open localhost, where " + to_other_host.base() +
           "/start redirects: this agent's sandbox reaches only its allowed hosts",
       ""},
      {twice.base() + "/start",
       "error: read_page cannot open localhost, where " + twice.base() +
           "/start redirects: this agent's sandbox reaches only its allowed hosts",
       ""},
      {to_ftp.base() + "/start",
       "error: read_page cannot open ftp://127.0.0.1/x, where " + to_ftp.base() +
           "/start redirects: only http and https addresses",
       ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(fake.dir / "asked");
    EXPECT_EQ(shown(run_page_reader(call({{"url", c.url}}), fake.program, hosts)), c.want) << c.url;
    EXPECT_EQ(std::filesystem::exists(fake.dir / "asked") ? fake.file("asked") : "",
              c.reader_asked.empty() ? "" : c.reader_asked + "\n")
        << c.url;
  }
  // The page's server was asked for the allowed landing only (by the check, then the reader).
  for (const auto& head : page.requests()) EXPECT_TRUE(head.starts_with("GET /landed ")) << head;
  EXPECT_EQ(page.requests().size(), 2u);
}

TEST(PageReader, AnswersWindowsOfThePage) {
  FakeReader fake("head -c 12345 /dev/zero | tr '\\0' 'a'\n");
  auto read = [&](Json extra) {
    Json args = {{"url", "https://a.example"}};
    args.update(extra);
    return shown(run_page_reader(call(args), fake.program));
  };
  std::string first = read(Json::object());
  EXPECT_EQ(first, std::string(6000, 'a') +
                       "\n\n[cut: characters 0 to 6000 of 12345. To read on, call read_page again with the same url "
                       "and offset: 6000]");
  EXPECT_EQ(read({{"offset", 12000}}), std::string(345, 'a'));
  EXPECT_EQ(read({{"offset", 12345}}), "[nothing at offset 12345: the page has 12345 characters]");
  EXPECT_EQ(read({{"max_chars", 10}, {"offset", 11000}}).find("[cut: characters 11000 to 11500 of"), 502u);
  EXPECT_EQ(read({{"max_chars", 100000}}), std::string(12345, 'a'));
  for (Json bad : {Json(-5), Json(1.5), Json("900")}) {
    EXPECT_EQ(read({{"max_chars", bad}}).find("[cut: characters 0 to 6000"), 6002u) << bad;
  }
}

TEST(PageReader, FailuresQuoteTheReadersErrorLines) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"printf '\\n  \\nblocked address\\r\\nsecond\\nthird\\nfourth\\n' >&2\nexit 1\n",
       "error: the page could not be read: blocked address second third"},
      {"printf 'partial page'\nexit 3\n", "error: the page could not be read: no content"},
      {"printf '  \\n'\n", "error: the page could not be read: no content"},
  };
  for (const auto& c : cases) {
    FakeReader fake(c.body);
    EXPECT_EQ(shown(run_page_reader(call({{"url", "http://a.example"}}), fake.program)), c.want) << c.body;
  }
  TempDir dir;
  EXPECT_TRUE(shown(run_page_reader(call({{"url", "http://a.example"}}), (dir / "missing").string()))
                  .starts_with("error: the page reader could not start: "));
}

TEST(PageReader, AHangingReaderIsKilledWithItsWholeGroup) {
  FakeReader fake("sleep 300 &\necho $! > \"$(dirname \"$0\")/child\"\nsleep 300\n");
  auto got = run_page_reader(call({{"url", "http://a.example"}}), fake.program, std::nullopt, std::chrono::seconds(1));
  EXPECT_EQ(shown(got), "error: the page did not load within 1 s");
  pid_t child = std::stoi(fake.file("child"));
  // The background child was in the reader's group: it dies too (a zombie until init reaps it).
  EXPECT_TRUE(pellakin::testing::wait_gone(child));
}

}  // namespace
}  // namespace pellakin::ipc
