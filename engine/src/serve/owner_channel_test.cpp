// owner.sock in-process: the socket's mode and life, the reply of each kind of request line, and
// what the trace keeps of a call.
#include "engine/src/serve/owner_channel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs/fd.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::serve {
namespace {

UniqueFd connect_to(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  std::copy(p.begin(), p.end(), addr.sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Every reply line the engine wrote until it ended the connection.
std::vector<std::string> talk(const std::filesystem::path& path, const std::string& lines) {
  UniqueFd fd = connect_to(path);
  EXPECT_TRUE(fd);
  if (!fd) return {};
  EXPECT_EQ(::write(fd.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::shutdown(fd.get(), SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  std::vector<std::string> out;
  for (std::size_t start = 0; start < got.size();) {
    auto end = got.find('\n', start);
    EXPECT_NE(end, std::string::npos) << got;
    if (end == std::string::npos) break;
    out.push_back(got.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(OwnerChannel, AnswersEachLineAsRpcDoesAndIsGoneWhenClosed) {
  testing::TestEngine engine;
  const auto& core = engine.core();
  core->trace_enabled = true;
  const auto path = owner_socket_path(core->data_dir);
  // A file left where the socket goes (a crashed engine's) is replaced.
  std::filesystem::create_directories(core->data_dir);
  { std::ofstream(path) << "stale"; }
  auto listener = open_owner_channel({core, std::make_shared<automation::AutomationServerState>(core)});
  ASSERT_TRUE(listener) << listener.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(core->data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"cmd":"clear_trace"})", R"({"ok":true,"result":null})"},
      {R"({"cmd":"get_platform","args":null})", ""},  // any success: checked below
      {R"({"cmd":"open_external","args":{"url":"https://example.com"}})", R"({"error":"Not available remotely","ok":false})"},
      {R"({"cmd":"no_such_command","args":{}})", R"({"error":"Unknown command no_such_command","ok":false})"},
      {R"({"cmd":"delete_message","args":{"messageId":"7"}})", ""},  // the table's own argument error
      {R"({"cmd":"get_settings","args":[1]})", R"({"error":"arguments must be a JSON object","ok":false})"},
      {R"({"cmd":"get_settings", )", R"({"error":"The request is not valid JSON","ok":false})"},
      {R"({"cmd":"get_settings","args":{"a":1,"a":2}})",
       R"({"error":"The request is not valid JSON: the member `a` is given twice in one object","ok":false})"},
      {"{\"cmd\":\"get_settings\",\"args\":{\"a\":\"\xc3\"}}",
       R"({"error":"The request is not valid JSON: a string that is not UTF-8","ok":false})"},
      {R"({"cmd":"vault_set","args":{"name":"K","value":"sk-owner-secret-123"}})", ""},
  };
  std::string lines;
  for (const auto& c : cases) lines += c.line + "\n";
  auto replies = talk(path, lines);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!cases[i].reply.empty()) {
      EXPECT_EQ(replies[i], cases[i].reply) << cases[i].line;
    }
  }
  EXPECT_TRUE(replies[1].starts_with(R"({"ok":true,"result":)")) << replies[1];
  EXPECT_TRUE(replies[4].starts_with(R"({"error":"invalid args `messageId` for command `delete_message`: )"))
      << replies[4];

  // The trace names the calls, never their arguments.
  auto trace = core::read_trace_lines(*core, 100);
  ASSERT_TRUE(trace) << trace.error();
  std::vector<std::string> called;
  for (const auto& l : *trace) {
    if (l.kind == "owner.call") called.insert(called.begin(), l.detail);
    EXPECT_EQ(l.detail.find("sk-owner-secret"), std::string::npos) << l.detail;
    EXPECT_EQ(l.detail.find("example.com"), std::string::npos) << l.detail;
  }
  // The first call cleared the trace it was written to.
  EXPECT_EQ(called, (std::vector<std::string>{"get_platform", "open_external", "no_such_command", "delete_message",
                                              "vault_set"}));

  ipc::close_local_listener(*listener);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(connect_to(path));
}

}  // namespace
}  // namespace pellakin::serve
