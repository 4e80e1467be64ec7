// The owner's door into a running engine: `pellakin call` over owner.sock reaches the commands a
// paired device may not call (data export and import, the trace, custom providers, the voice
// assistant's switch), only the engine's own user gets in, and the socket lives as long as serve.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/serve_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

EngineRun call(const stdfs::path& data, const std::string& name, const Json& args = Json::object()) {
  return run_engine({"call", name, json::write(args), "--data-dir", data.string()});
}

// The printed result of a call that succeeded; a failed call fails the test.
Json call_ok(const stdfs::path& data, const std::string& name, const Json& args = Json::object()) {
  auto run = call(data, name, args);
  EXPECT_EQ(run.code, 0) << name << ": " << run.err;
  auto value = json::parse(run.out);
  EXPECT_TRUE(value) << name << ": " << run.out;
  return value ? *value : Json();
}

// The error text of a call that failed (exit 1), without its line feed.
std::string call_error(const stdfs::path& data, const std::string& name, const Json& args) {
  auto run = call(data, name, args);
  EXPECT_EQ(run.code, 1) << name << ": " << run.out;
  if (run.err.ends_with('\n')) run.err.pop_back();
  return run.err;
}

// A paired device's refusal: an answer of 403 with only the error text.
std::string device_refusal(ClaudeServe& s, const std::string& cmd, const Json& args) {
  Json reply = s.rpc_reply(cmd, args);
  if (!reply.is_object() || reply.contains("ok") || !reply.contains("error")) return "(answered " + json::write(reply) + ")";
  return reply["error"].get<std::string>();
}

// Connections left waiting in the queue of the socket at `path` until it takes no more (an engine
// that accepts none); nothing when the descriptors run out first.
std::optional<std::vector<UniqueFd>> fill_queue(const stdfs::path& path) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  std::vector<UniqueFd> queued;
  while (queued.size() + 64 < files.rlim_cur) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EAGAIN) return queued;
      return std::nullopt;
    }
    queued.push_back(std::move(fd));
  }
  return std::nullopt;
}

bool has(const Json& list, const std::string& key, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_object() && item.value(key, "") == value) return true;
  }
  return false;
}

TEST(OwnerChannel, ExportThenImportIntoASecondFolderKeepsAgentsAndChats) {
  ClaudeServe a(R"({"steps": [{"text": "hello from the archive"}, {"done": {}}]})");
  ASSERT_TRUE(a.ready()) << a.why();
  Json agent = call_ok(a.data(), "create_agent",
                       {{"name", "Archie"}, {"provider", "claude"}, {"workspace", a.folder("ws-archie").string()},
                        {"access", "edit"}});
  ASSERT_TRUE(agent.contains("id")) << json::write(agent);
  const std::string id = agent["id"].get<std::string>();
  Json task = call_ok(a.data(), "send_message", {{"agentId", id}, {"content", "say hello"}});
  ASSERT_TRUE(task.contains("id")) << json::write(task);
  ASSERT_EQ(a.wait_task_end(task["id"].get<int64_t>()), "done") << a.fake_log_text();

  const stdfs::path archive = a.folder("out") / "backup.tar.gz";
  Json exported = call_ok(a.data(), "export_data", {{"path", archive.string()}});
  ASSERT_TRUE(stdfs::exists(archive)) << json::write(exported);
  // The engine has a paired device (the test's own): the answer says it stays behind.
  EXPECT_NE(run_engine({"serve", "devices", "--data-dir", a.data().string()}).out, "No paired devices.\n");
  const Json& excluded = exported["excluded"];
  EXPECT_NE(std::find(excluded.begin(), excluded.end(), Json("paired devices")), excluded.end()) << json::write(exported);
  // A paired device keeps its narrower list, through the same dispatcher.
  EXPECT_EQ(device_refusal(a, "export_data", {{"path", archive.string()}}), "Not allowed remotely");

  TempDir other;
  const stdfs::path data = other / "data";
  {
    ServeProcess b({"--port", "0", "--data-dir", data.string()});
    ASSERT_TRUE(b.wait_for_banner()) << b.err();
    Json listing = call_ok(data, "inspect_archive", {{"path", archive.string()}});
    EXPECT_TRUE(listing.is_object()) << json::write(listing);
    // The preview of the other application's data is reached too: here it finds nothing.
    EXPECT_EQ(call_error(data, "import_preview", {{"source", "tarnwick"}, {"path", (other / "none").string()}}),
              "Nothing to import at that path");
    EXPECT_EQ(json::write(call_ok(data, "import_data", {{"path", archive.string()}})),
              R"({"restartRequired":true,)"
              R"("devices":"Paired devices are not carried over: pair each one again after the restart."})");
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.err();
  }
  ServeProcess b({"--port", "0", "--data-dir", data.string()});
  ASSERT_TRUE(b.wait_for_banner()) << b.err();
  Json agents = call_ok(data, "list_agents");
  EXPECT_NE(json::write(agents).find(R"("name":"Archie")"), std::string::npos) << json::write(agents);
  Json messages = call_ok(data, "list_messages", {{"agentId", id}});
  EXPECT_NE(json::write(messages).find("hello from the archive"), std::string::npos) << json::write(messages);
  EXPECT_EQ(run_engine({"serve", "devices", "--data-dir", data.string()}).out, "No paired devices.\n");
}

TEST(OwnerChannel, CustomProviderTraceAndTheAssistantSwitch) {
  HttpsFake endpoint(std::string(PELLAKIN_FAKES_DIR) + "/fake_endpoint");
  ASSERT_TRUE(endpoint.started()) << "the fake endpoint did not start";
  TempDir tools;
  const stdfs::path bin = tools / "bin";
  stdfs::create_directories(bin);
  ClaudeServe s("{}", {{"CURL_CA_BUNDLE", endpoint.cert()},
                       {"PATH", bin.string() + ":/usr/bin:/bin"},
                       {"PELLAKIN_KEYCHAIN", "file"},
                       {"PELLAKIN_MASTER_KEY", "owner-channel-test-key"}});
  ASSERT_TRUE(s.ready()) << s.why();
  const stdfs::path& data = s.data();

  // A provider of the owner's, and a turn of an agent on it that reaches the endpoint.
  const Json provider = {{"id", "my-llm"},
                         {"label", "My LLM"},
                         {"kind", "endpoint"},
                         {"baseUrl", endpoint.url() + "/v1"},
                         {"env", {{"API_KEY", "sk-owner-e2e-1"}}}};
  EXPECT_EQ(device_refusal(s, "save_custom_provider", provider), "Not allowed remotely");
  call_ok(data, "save_custom_provider", provider);
  Json providers = call_ok(data, "list_custom_providers");
  EXPECT_TRUE(has(providers, "id", "my-llm")) << json::write(providers);
  EXPECT_EQ(device_refusal(s, "list_custom_providers", Json::object()), "Not allowed remotely");
  Json agent = call_ok(data, "create_agent",
                       {{"name", "Eve"}, {"provider", "my-llm"}, {"workspace", s.folder("ws-eve").string()},
                        {"access", "edit"}});
  ASSERT_TRUE(agent.contains("id")) << json::write(agent);
  Json task = call_ok(data, "send_message", {{"agentId", agent["id"]}, {"content", "ping"}});
  ASSERT_EQ(s.wait_task_end(task["id"].get<int64_t>()), "done");
  EXPECT_TRUE(stdfs::exists(endpoint.dir().path() / "request-1.body")) << "the endpoint got no request";

  // The trace answers, and names the owner's calls without their arguments.
  auto settings = s.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings);
  (*settings)["trace"] = true;
  ASSERT_TRUE(s.rpc("set_settings", *settings));
  call_ok(data, "list_custom_providers");
  Json trace = call_ok(data, "read_trace", {{"limit", 50}});
  ASSERT_TRUE(trace.is_array()) << json::write(trace);
  bool named = false;
  for (const auto& line : trace) {
    named = named || (line.value("kind", "") == "owner.call" && line.value("detail", "") == "list_custom_providers");
    EXPECT_EQ(json::write(line).find("sk-owner-e2e"), std::string::npos);
  }
  EXPECT_TRUE(named) << json::write(trace);
  EXPECT_EQ(device_refusal(s, "read_trace", Json::object()), "Not allowed remotely");

  // The assistant's switch: each readiness refusal in its turn, then on.
  const Json on = {{"enabled", true}};
  EXPECT_EQ(device_refusal(s, "assistant_set_enabled", on), "Not allowed remotely");
  EXPECT_EQ(call_error(data, "assistant_set_enabled", on), "Pick an assistant agent first");
  (*settings)["assistantAgentId"] = agent["id"];
  (*settings)["assistantListenMode"] = "wake";
  (*settings)["assistantWake"] = Json::array();
  ASSERT_TRUE(s.rpc("set_settings", *settings));
  EXPECT_TRUE(call_error(data, "assistant_set_enabled", on).starts_with("Voice is not ready: "));
  stdfs::create_symlink(stdfs::path(PELLAKIN_FAKES_DIR) / "fake_whisper_cli", bin / "whisper-cli");
  const stdfs::path model = data / "models" / "whisper" / "ggml-base.bin";
  stdfs::create_directories(model.parent_path());
  std::ofstream(model).close();
  stdfs::resize_file(model, 148897792);
  EXPECT_EQ(call_error(data, "assistant_set_enabled", on), "Add a wake name first");
  (*settings)["assistantListenMode"] = "hotkey";
  ASSERT_TRUE(s.rpc("set_settings", *settings));
  Json status = call_ok(data, "assistant_set_enabled", on);
  EXPECT_EQ(status["enabled"], true) << json::write(status);
  auto stored = s.db().query_value<std::string>("SELECT value FROM settings WHERE key = 'assistant.enabled'");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "true");
  call_ok(data, "assistant_set_enabled", {{"enabled", false}});
}

TEST(OwnerChannel, OnlyTheEnginesOwnUserGetsInAndTheSocketEndsWithServe) {
  TempDir dir;
  const stdfs::path data = dir / "data";
  auto serve = std::make_unique<ServeProcess>(std::vector<std::string>{"--port", "0", "--data-dir", data.string()});
  ASSERT_TRUE(serve->wait_for_banner()) << serve->err();
  const stdfs::path socket = data / "owner.sock";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Json provider = {{"id", "intruder"}, {"label", "I"}, {"kind", "endpoint"}, {"baseUrl", "https://127.0.0.1:9/v1"}};
  if (::geteuid() == 0 && process::find_executable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin")) {
    auto as_other_user = [&](std::vector<std::string> words) {
      process::Command c("setpriv");
      std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", engine_bin()};
      args.insert(args.end(), words.begin(), words.end());
      c.args(args);
      auto out = process::run(c, {.timeout = std::chrono::seconds(30)});
      if (!out) ADD_FAILURE() << out.error();
      return out ? *out : process::Output{};
    };
    // Another user meets the folder as it is: each refusal says whose it is and what to do.
    auto call = as_other_user({"call", "get_settings", "--data-dir", data.string()});
    EXPECT_EQ(call.status.code, 1);
    EXPECT_EQ(call.err, "Could not reach the engine on " + data.string() +
                            ": Permission denied. Only the user it runs as may call it: run this as that user, or "
                            "start an engine of your own with --data-dir PATH.\n");
    const std::string hint = "\nName a folder you may write with --data-dir PATH or PELLAKIN_DATA_DIR.\n";
    auto unreachable = as_other_user({"serve", "--port", "0", "--data-dir", data.string()});
    EXPECT_EQ(unreachable.status.code, 1);
    EXPECT_EQ(unreachable.err, "error: could not create " + data.string() + ": " + dir.path().string() +
                                   " belongs to root, not to this user" + hint);

    // Loosened so that another user reaches the socket at all: only the peer check stands.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(data.c_str(), 0755);
    ::chmod(socket.c_str(), 0666);
    auto seen = as_other_user({"serve", "--port", "0", "--data-dir", data.string()});
    EXPECT_EQ(seen.status.code, 1);
    EXPECT_EQ(seen.err, "error: cannot use " + data.string() + " as the data folder: it belongs to root, not to this user" + hint);
    // The other user's own folder with root's database in it (a start under `sudo -E`), then with
    // root's write-ahead file beside its own database: the file is named with its owner.
    const stdfs::path mine = dir / "mine";
    stdfs::create_directories(mine);
    std::ofstream(mine / "pellakin.sqlite3").close();
    ::chmod((mine / "pellakin.sqlite3").c_str(), 0600);
    ::chown(mine.c_str(), 65534, 65534);
    for (const char* file : {"pellakin.sqlite3", "pellakin.sqlite3-wal"}) {
      auto left = as_other_user({"serve", "devices", "--data-dir", mine.string()});
      EXPECT_EQ(left.status.code, 1) << file;
      EXPECT_EQ(left.err, "error: cannot use " + mine.string() + " as the data folder: " + (mine / file).string() +
                              " belongs to root, not to this user" + hint);
      ::chown((mine / "pellakin.sqlite3").c_str(), 65534, 65534);
      std::ofstream(mine / "pellakin.sqlite3-wal").close();
      ::chmod((mine / "pellakin.sqlite3-wal").c_str(), 0600);
    }
    auto out = as_other_user({"call", "save_custom_provider", json::write(provider), "--data-dir", data.string()});
    EXPECT_EQ(out.status.code, 1) << out.out << out.err;
    EXPECT_EQ(out.out, "");
    // Closed unread, as root's call on another user's engine is: the caller is told whose it is.
    EXPECT_EQ(out.err, "The engine on " + data.string() + " runs as root and answers only that user: run this as "
                       "root, or start an engine of your own with --data-dir PATH.\n");
    Json providers = call_ok(data, "list_custom_providers");
    EXPECT_FALSE(has(providers, "id", "intruder")) << json::write(providers);
  }

  // Bad arguments are refused before any connection: with no engine there, the same answer.
  for (const std::string bad : {"[1]", "{\"a\":", "\"text\""}) {
    auto run = run_engine({"call", "get_settings", bad, "--data-dir", (dir / "nowhere").string()});
    EXPECT_EQ(run.code, 2) << bad;
    EXPECT_EQ(run.err, "arguments must be a JSON object\nGive one as a single argument in single quotes "
                       "('{\"limit\":50}'), or - to read it from standard input.\n")
        << bad;
  }
  auto twice = run_engine({"call", "get_settings", "{\"a\":1,\"a\":2}", "--data-dir", (dir / "nowhere").string()});
  EXPECT_EQ(twice.code, 2);
  EXPECT_EQ(twice.err, "arguments are not valid JSON: the member `a` is given twice in one object\n");
  auto from_stdin = run_engine({"call", "get_platform", "-", "--data-dir", data.string()}, {}, std::string("{}"));
  EXPECT_EQ(from_stdin.code, 0) << from_stdin.err;
  // Arguments past the engine's limit are refused as too large, not read as cut JSON.
  const std::string huge = "{\"a\":\"" + std::string(36u << 20, 'x') + "\"}";
  auto too_large = run_engine({"call", "get_platform", "-", "--data-dir", data.string()}, {}, huge);
  EXPECT_EQ(too_large.code, 2) << too_large.err;
  EXPECT_EQ(too_large.err, "arguments are too large: more than 36 MiB\n");

  // A stopped engine takes the call into its socket's queue and never answers: the call says so
  // once the engine has stayed stopped for the limit. Continued, it answers again.
  ASSERT_EQ(::kill(serve->pid(), SIGSTOP), 0);
  auto stopped = run_engine({"call", "get_settings", "--data-dir", data.string()}, {{"PELLAKIN_TEST_STOPPED_ENGINE_MS", "300"}});
  ASSERT_EQ(::kill(serve->pid(), SIGCONT), 0);
  EXPECT_EQ(stopped.code, 1);
  const std::string pid = std::to_string(serve->pid());
  EXPECT_EQ(stopped.err, "The engine on " + data.string() + " (process " + pid + ") is stopped and cannot answer: continue "
                         "it with `kill -CONT " + pid + "`, or end it and start it again.\n");
  // Stopped long enough for its queue of calls to fill, the call's connect itself gets no room:
  // it is not waited on for ever either.
  ASSERT_EQ(::kill(serve->pid(), SIGSTOP), 0);
  auto queued = fill_queue(socket);
  const bool filled = queued.has_value();
  auto full = run_engine({"call", "get_settings", "--data-dir", data.string()}, {{"PELLAKIN_TEST_STOPPED_ENGINE_MS", "300"}});
  queued.reset();
  ASSERT_EQ(::kill(serve->pid(), SIGCONT), 0);
  ASSERT_TRUE(filled) << "the queue could not be filled";
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, stopped.err);
  auto continued = run_engine({"call", "get_settings", "--data-dir", data.string()}, {{"PELLAKIN_TEST_STOPPED_ENGINE_MS", "300"}});
  EXPECT_EQ(continued.code, 0) << continued.err;

  EXPECT_EQ(serve->stop(SIGTERM), 0) << serve->err();
  serve.reset();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(socket)));
  auto after = run_engine({"call", "get_settings", "--data-dir", data.string()});
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.err, "No pellakin is running on " + data.string() + ": start `pellakin serve --data-dir " +
                           data.string() + "` first.\n");
}

// An engine that runs but takes no connection (its accepting stuck): a call left unread is told
// once and still waits for its answer; once the queue is full, a call says so and which process
// holds the folder rather than waiting for room for ever.
TEST(OwnerChannel, AnEngineThatRunsButTakesNoCallIsToldOf) {
  TempDir dir;
  const stdfs::path data = dir / "data";
  stdfs::create_directories(data);
  UniqueFd lock(::open((data / "serve.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (data / "owner.sock").string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  const std::string pid = std::to_string(::getpid());
  const std::string limit = "300";

  const stdfs::path said = dir / "waiting.txt";
  std::ofstream(said.string()).flush();
  process::Command waiting(engine_bin());
  waiting.args({"call", "get_settings", "--data-dir", data.string()}).output_to_file(said.string());
  apply_env(waiting, {{"HOME", dir.path().string()}, {"PELLAKIN_TEST_STOPPED_ENGINE_MS", limit}});
  auto call = waiting.spawn();
  ASSERT_TRUE(call) << call.error();
  const std::string unread = "The engine on " + data.string() + " (process " + pid + ") runs but has not taken this "
                             "call up: it may be stuck. The call waits on for its answer (Ctrl-C ends the wait); if it "
                             "stays so, end the engine (`kill " + pid + "`) and start it again.\n";
  EXPECT_TRUE(eventually([&] { return read_file(said) == unread; })) << read_file(said);

  auto queued = fill_queue(path);
  ASSERT_TRUE(queued.has_value());
  auto held = run_engine({"call", "get_settings", "--data-dir", data.string()}, {{"PELLAKIN_TEST_STOPPED_ENGINE_MS", limit}});
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err, "The engine on " + data.string() + " (process " + pid + ") takes no calls: its queue of calls "
                      "stayed full. It may be stuck: end it (`kill " + pid + "`) and start it again.\n");
  lock.reset();
  auto unheld = run_engine({"call", "get_settings", "--data-dir", data.string()}, {{"PELLAKIN_TEST_STOPPED_ENGINE_MS", limit}});
  EXPECT_EQ(unheld.err, "The engine on " + data.string() + " takes no calls: its queue of calls stayed full. It may be "
                        "stuck: end it and start it again.\n");

  // The first call waited on, told once, until the engine's side went.
  auto still = call->try_wait();
  EXPECT_TRUE(still && !*still);
  listener.reset();
  auto ended = call->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->code, 1);
  const std::string closed = "The engine on " + data.string() + " closed the connection without an answer\n";
  EXPECT_EQ(read_file(said), unread + closed);

  // An engine that reads the call and never answers: a short read of the database is told of once
  // and waited on; a command that may rightly take long is waited on untold.
  stdfs::remove(path);
  listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto start_call = [&](const std::string& command, const stdfs::path& to) {
    std::ofstream(to.string()).flush();
    process::Command c(engine_bin());
    c.args({"call", command, "--data-dir", data.string()}).output_to_file(to.string());
    apply_env(c, {{"HOME", dir.path().string()}, {"PELLAKIN_TEST_STOPPED_ENGINE_MS", limit}});
    return c.spawn();
  };
  // The next call taken and read whole, left unanswered.
  auto take_call = [&] {
    UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string line;
    char c = 0;
    while (taken && line.find('\n') == std::string::npos && ::read(taken.get(), &c, 1) == 1) line.push_back(c);
    EXPECT_NE(line.find('\n'), std::string::npos) << line;
    return taken;
  };
  const stdfs::path long_said = dir / "long.txt", brief_said = dir / "brief.txt";
  auto long_call = start_call("export_data", long_said);
  ASSERT_TRUE(long_call) << long_call.error();
  UniqueFd long_taken = take_call();
  auto brief_call = start_call("get_settings", brief_said);
  ASSERT_TRUE(brief_call) << brief_call.error();
  UniqueFd brief_taken = take_call();
  const std::string unanswered = "The engine on " + data.string() + " (process " + pid + ") took this call up but has "
                                 "not answered it, though `get_settings` is a short read that answers at once: it may "
                                 "be stuck. The call waits on for its answer (Ctrl-C ends the wait); if it stays so, "
                                 "end the engine (`kill " + pid + "`) and start it again.\n";
  EXPECT_TRUE(eventually([&] { return read_file(brief_said) == unanswered; })) << read_file(brief_said);
  brief_taken.reset();
  long_taken.reset();
  for (auto* waited : {&*brief_call, &*long_call}) {
    auto end = waited->wait();
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->code, 1);
  }
  EXPECT_EQ(read_file(brief_said), unanswered + closed);
  EXPECT_EQ(read_file(long_said), closed);

  // An engine that is its container's first process is named as well: here a holder of the lock
  // and the socket as pid 1 of a pid namespace, and the call made inside it.
  listener.reset();
  const char* first_process = R"(
import fcntl, os, socket, subprocess, sys
data, engine = sys.argv[1], sys.argv[2]
lock = open(os.path.join(data, "serve.lock"), "w")
fcntl.flock(lock, fcntl.LOCK_EX)
path = os.path.join(data, "owner.sock")
if os.path.lexists(path): os.unlink(path)
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen(0)
queued = []
while True:
    c = socket.socket(socket.AF_UNIX)
    c.setblocking(False)
    try:
        c.connect(path)
    except BlockingIOError:
        break
    queued.append(c)
sys.stdout.write(subprocess.run([engine, "call", "get_settings", "--data-dir", data], stderr=subprocess.PIPE, text=True).stderr)
)";
  process::Command contained("unshare");
  contained.args({"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "python3", "-c", first_process,
                  data.string(), engine_bin()});
  apply_env(contained, {{"HOME", dir.path().string()}, {"PELLAKIN_TEST_STOPPED_ENGINE_MS", limit}});
  process::Command probe("unshare");
  probe.args({"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "true"});
  auto can = process::run(probe, {.timeout = std::chrono::seconds(30)});
  if (!can || can->status.code != 0) GTEST_SKIP() << "no pid namespace can be made here";
  auto inside = process::run(contained, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->out, "The engine on " + data.string() + " (process 1) takes no calls: its queue of calls stayed "
                         "full. It may be stuck: end it (`kill 1`) and start it again.\n")
      << inside->err;
}

// A data folder whose socket path passes the bound of a socket address: serve refuses to start
// in words that say why, and `pellakin call` says the same instead of finding no engine.
TEST(OwnerChannel, ADataFolderTooLongForItsSocketsIsToldAtServeAndAtCall) {
  TempDir dir;
  const stdfs::path data = dir / std::string(120 - dir.path().string().size(), 'd');
  const std::string socket = (data / "owner.sock").string();
  const std::string why = "the data folder's path is too long for its sockets (" + socket + " is " +
                          std::to_string(socket.size()) + " bytes, at most 103): use a data folder with a shorter path";
  auto serve = run_engine({"serve", "--port", "0", "--data-dir", data.string()});
  EXPECT_EQ(serve.code, 1) << serve.out << serve.err;
  EXPECT_EQ(serve.err, "error: " + why + "\n");
  EXPECT_EQ(serve.out, "");
  auto called = run_engine({"call", "get_settings", "--data-dir", data.string()});
  EXPECT_EQ(called.code, 1);
  EXPECT_EQ(called.err, why + "\n");
}

// A word the call does not take is named before the usage; words of the wrong count get the
// usage alone. Nothing reaches an engine.
TEST(OwnerChannel, TheCallsOptionErrorsNameTheOption) {
  const std::string usage =
      "usage: pellakin call NAME [ARGS_JSON | -] [--data-dir PATH]   (-: the arguments from stdin)\n"
      "       pellakin call --list\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"call", "get_settings", "--data-dir"}, "--data-dir needs a value\n" + usage},
      {{"call", "get_settings", "--bogus=1"}, "Unknown option: --bogus\n" + usage},
      {{"call", "--lists"}, "Unknown option: --lists\n" + usage},
      {{"call", "a", "{}", "c"}, usage},
  };
  for (const auto& [words, err] : cases) {
    auto run = run_engine(words);
    EXPECT_EQ(run.code, 2) << words.back();
    EXPECT_EQ(run.err, err) << words.back();
    EXPECT_EQ(run.out, "");
  }
}

// A mistyped name reaches the engine, which knows no such command; the call names the near ones
// and says where the names are. So for an agent's id that is no agent's (the README's AGENT pasted as it stands).
TEST(OwnerChannel, AMistypedCommandSaysWhereTheNamesAre) {
  TempDir dir;
  const stdfs::path data = dir / "data";
  ServeProcess serve({"--port", "0", "--data-dir", data.string()});
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  // With the names a slip of the keyboard away, where there are such.
  for (const auto& [name, near] : std::vector<std::pair<std::string, std::string>>{
           {"list_agent", "Did you mean `list_agents`? "},
           {"create_agnet", "Did you mean `create_agent`? "},
           {"frobnicate", ""}}) {
    auto run = call(data, name);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Unknown command " + name + "\n" + near + "`pellakin call --list` names every command.\n");
    EXPECT_EQ(run.out, "");
  }
  const std::string lister = "`pellakin call list_agents` lists the agents with their ids.\n";
  const struct {
    const char* name;
    Json args;
    std::string err;
  } unknown_agent[] = {
      {"set_agent_computer", Json{{"id", "AGENT"}, {"patch", {{"enabled", true}}}}, "agent not found\n" + lister},
      {"git_status", Json{{"agentId", "AGENT"}}, "agent not found\n" + lister},
      {"send_message", Json{{"agentId", "AGENT"}, {"content", "hi"}},
       "agent not found: AGENT (`list_agents` lists every agent with its id)\n"},
  };
  for (const auto& c : unknown_agent) {
    auto refused = call(data, c.name, c.args);
    EXPECT_EQ(refused.code, 1) << c.name;
    EXPECT_EQ(refused.err, c.err) << c.name;
  }
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

// Sorted, each command with the keys of its declared arguments (optional ones marked), and what
// only the owner may call.
TEST(OwnerChannel, TheListShowsEachCommandsArgumentsAndWhoMayCallIt) {
  auto run = run_engine({"call", "--list"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("\nexport_data  path  (owner only)\n"), std::string::npos);
  // A device's goal_export is confined to the exports folder, and the list says so.
  EXPECT_NE(run.out.find("\ngoal_export  goalId format path  (devices: a new file in the exports folder only)\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("\ngoal_items  goalId status? before? limit?\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nlist_agents\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nopen_external  url?  (not in this build)\n"), std::string::npos);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < run.out.size();) {
    auto end = run.out.find('\n', at);
    names.push_back(run.out.substr(at, std::min(end, run.out.find(' ', at)) - at));
    at = end + 1;
  }
  EXPECT_EQ(names.size(), 274u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(run_engine({"call"}).code, 2);
  EXPECT_EQ(run_engine({"call", "--list", "x"}).code, 2);
}

}  // namespace
}  // namespace pellakin::e2e
