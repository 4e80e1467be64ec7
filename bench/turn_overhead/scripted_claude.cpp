// A compiled stand-in for the `claude` program, for the turn benchmark: it prints, line for line,
// what engine/tests/fakes/fake_claude prints for the benchmark's one scenario (a short answer
// "ok" with its usage), and starts in well under a millisecond, so a turn's time less this
// program's own is the engine's share.
//
// With --input-format stream-json it reads the first input line before it prints; with
// --replay-user-messages it echoes that line's user message back as a replay. It exits 0 after
// the result line, without waiting for the end of its input.
//
// PK_BENCH_FAKE_RECORD names a file that the first start creates with how it was started (its
// arguments, folder, environment and first input line), so the benchmark can time this program
// alone exactly as the engine starts it.
//
// PK_BENCH_FAKE_WRITE names a file, relative to the folder it starts in, that each start
// overwrites with its first input line before it prints: a turn that changes one file.
//
// PK_BENCH_FAKE_KEEP_ALIVE=1: after the result line it waits for the next input line and answers
// it as another turn (init line first, as claude does), until its input ends: a program the
// engine may keep for the chat's next message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

extern char** environ;

namespace {

using pellakin::Json;
namespace json = pellakin::json;

constexpr std::string_view session = "00000000-0000-4000-8000-00000000fa4e";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Each line is one write, as the scripted claude flushes each line.
void print_line(std::string line) {
  line.push_back('\n');
  write_all(1, line);
}

// The first input line without its line end; empty at the end of input.
std::string read_first_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void record_start(const char* path, const std::vector<std::string>& args, const std::string& input) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // an earlier start recorded it
  Json record = Json::object();
  record["args"] = args;
  char cwd[4096];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  Json env = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (name == "PK_BENCH_FAKE_RECORD") continue;
    env[name] = std::string(entry.substr(eq + 1));
  }
  record["env"] = std::move(env);
  record["input"] = input;
  write_all(fd, json::write(record) + "\n");
  ::close(fd);
}

void write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) _exit(1);
  write_all(fd, text + "\n");
  ::close(fd);
}

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  for (const auto& a : args) {
    if (a == arg) return true;
  }
  return false;
}

}  // namespace

namespace {

// One turn's lines for the input line `input`.
void answer(const std::vector<std::string>& args, const std::string& input) {
  if (const char* written = std::getenv("PK_BENCH_FAKE_WRITE")) write_file(written, input);

  const std::string sid(session);
  print_line(R"({"type":"system","subtype":"init","session_id":")" + sid + R"(","mcp_servers":[]})");
  if (has_arg(args, "--replay-user-messages") && !input.empty()) {
    auto read = json::parse(input);
    if (read && read->is_object() && read->value("type", "") == "user") {
      const Json& value = *read;
      Json replay = Json::object();
      replay["type"] = "user";
      replay["isReplay"] = true;
      replay["message"] = value.contains("message") ? value.at("message") : Json::object();
      replay["session_id"] = sid;
      print_line(json::write(replay));
    }
  }
  const std::string tail = R"(,"parent_tool_use_id":null,"session_id":")" + sid + R"("})";
  print_line(R"({"type":"stream_event","event":{"type":"message_start"})" + tail);
  print_line(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"ok"}})" +
             tail);
  print_line(R"({"type":"stream_event","event":{"type":"content_block_stop"})" + tail);
  print_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]})" + tail);
  print_line(R"({"type":"result","subtype":"success","is_error":false,"result":"","session_id":")" + sid +
             R"(","duration_ms":1000,"total_cost_usd":0.0001,"usage":{"input_tokens":10,"output_tokens":2,)"
             R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0,"cache_creation":)"
             R"({"ephemeral_1h_input_tokens":0}},"modelUsage":{"claude-opus":{"inputTokens":10,"outputTokens":2,)"
             R"("cacheReadInputTokens":0,"cacheCreationInputTokens":0,"cacheCreationEphemeral1hInputTokens":0,)"
             R"("costUSD":0.0001,"contextWindow":200000}},"permission_denials":[]})");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool stream_input = has_arg(args, "--input-format") && has_arg(args, "stream-json");
  std::string input = stream_input ? read_first_line() : std::string();
  if (const char* record = std::getenv("PK_BENCH_FAKE_RECORD")) record_start(record, args, input);
  const char* keep = std::getenv("PK_BENCH_FAKE_KEEP_ALIVE");
  const bool keep_alive = stream_input && keep && std::string_view(keep) == "1";
  for (;;) {
    answer(args, input);
    if (!keep_alive) return 0;
    input = read_first_line();
    if (input.empty()) return 0;
  }
}
