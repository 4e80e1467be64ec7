// The hands-free assistant in a served engine: its status on a fresh engine, its state events
// with this build's placeholders, and one spoken request from an ALSA capture to a spoken reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace loopfs = std::filesystem;

// Writes assistant.enabled as the enabling command does, then saves the settings so the engine
// brings the assistant in line.
void enable_assistant(ClaudeServe& s, Json settings) {
  s.sql_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('assistant.enabled', 'true')");
  ASSERT_TRUE(s.rpc("set_settings", settings)) << json::write(s.rpc_reply("set_settings", settings));
}

// A whisper model file of the base model's size where the engine looks for it.
void install_base_model(ClaudeServe& s) {
  const loopfs::path model = s.data() / "models" / "whisper" / "ggml-base.bin";
  loopfs::create_directories(model.parent_path());
  std::ofstream(model).close();
  loopfs::resize_file(model, 148897792);
}

struct Assistant {
  std::string agent;
  Json settings;  // the engine's settings with the agent as the assistant's
};

// Adds the agent "Ada" and names it the assistant's in the settings (not saved yet).
Assistant ada_assistant(ClaudeServe& s) {
  Assistant out{s.add_agent("Ada"), Json::object()};
  EXPECT_FALSE(out.agent.empty());
  auto settings = s.rpc("get_settings", Json::object());
  EXPECT_TRUE(settings);
  if (settings) out.settings = std::move(*settings);
  out.settings["assistantAgentId"] = out.agent;
  return out;
}

void listen_for_jarvis(Json& settings) {
  settings["assistantListenMode"] = "wake";
  settings["assistantWake"] = Json::array({"Jarvis"});
}

TEST(AssistantLoop, AFreshEngineReportsItOffAndTheRunningOneReportsItsPlaceholders) {
  ClaudeServe s(R"({"steps": []})");
  ASSERT_TRUE(s.ready()) << s.why();
  const std::string fresh = s.post("/rpc", R"({"cmd":"assistant_status","args":{}})");
  EXPECT_EQ(fresh,
            R"({"ok":true,"result":{"enabled":false,"state":"off","detail":null,"mode":"hotkey",)"
            R"("hotkeyRegistered":false,"micPermission":"unknown","engineReady":false,"lastError":null,)"
            R"("wakeEngine":null}})");
  EXPECT_EQ(s.rpc_reply("assistant_set_enabled", Json{{"enabled", true}}).value("error", ""), "Not allowed remotely");

  auto [agent, settings] = ada_assistant(s);
  settings["assistantHotkey"] = "Alt+Space";
  ASSERT_TRUE(s.rpc("set_settings", settings));

  EventStream events(s.port(), s.token());
  ASSERT_TRUE(events.wait_open());
  enable_assistant(s, settings);
  ASSERT_TRUE(events.read_until([](const EventStream::Event& e) {
    return e.name == "assistant://state" && e.data.value("state", "") == "error";
  }));
  EXPECT_EQ(events.events.back().data["detail"], "No microphone: this is a server-only build");
  auto status = s.rpc("assistant_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["enabled"], true);
  EXPECT_EQ((*status)["state"], "error");
  EXPECT_EQ((*status)["lastError"], "The hotkey service is not available");

  // Taking the agent away stops it.
  settings["assistantAgentId"] = " ";
  ASSERT_TRUE(s.rpc("set_settings", settings));
  ASSERT_TRUE(events.read_until([](const EventStream::Event& e) {
    return e.name == "assistant://state" && e.data.value("state", "") == "off";
  }));
}

// espeak-ng's words as 16 kHz mono 16-bit samples, through sox.
std::string spoken_raw(const loopfs::path& folder, const std::string& text) {
  const loopfs::path wav = folder / "said.wav", raw = folder / "said.raw";
  // Its audio layer makes a sound server's folders in the home, even for a file: one of its own.
  auto spoken = process::run(process::Command("espeak-ng").args({"-w", wav.string(), text}).env("HOME", folder.string()));
  EXPECT_TRUE(spoken && spoken->status.success());
  auto converted = process::run(process::Command("sox").args(
      {wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw.string()}));
  EXPECT_TRUE(converted && converted->status.success());
  std::ifstream in(raw, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AssistantLoop, ASpokenRequestBecomesAVoiceTaskAndItsReplyIsSpoken) {
  TempDir tools;
  const loopfs::path bin = tools.path() / "bin";
  loopfs::create_directories(bin);
  // The capture: half a second of silence, the sentence, then the file PCM's silence.
  const std::string said = std::string(16000, '\0') + spoken_raw(tools.path(), "Jarvis, what time is it?");
  std::ofstream(tools.path() / "mic.raw", std::ios::binary) << said;
  std::ofstream(tools.path() / "asound.conf")
      << "pcm.pk_null { type null }\n"
         "pcm.pk_mic { type file slave.pcm \"pk_null\" file \"/dev/null\" infile \""
      << (tools.path() / "mic.raw").string() << "\" format \"raw\" }\n";
  loopfs::create_symlink(loopfs::path(PELLAKIN_FAKES_DIR) / "fake_whisper_cli", bin / "whisper-cli");
  // The speech program gets an emptied environment: this stand-in keeps what it was told to say
  // beside itself.
  const loopfs::path spoken_log = tools.path() / "spoken.log";
  std::ofstream(bin / "espeak-ng") << "#!/bin/sh\necho \"$*\" >> '" << spoken_log.string()
                                   << ".args'\ncat >> '" << spoken_log.string() << "'\necho >> '"
                                   << spoken_log.string() << "'\n";
  ::chmod((bin / "espeak-ng").c_str(), 0755);

  ClaudeServe s(R"({"steps": [{"text": "It is **noon** now, see [the clock](https://example.com)."}, {"done": {}}]})",
                {{"PATH", bin.string() + ":/usr/bin:/bin"},
                 {"PELLAKIN_VOICE_HELPERS", bin.string()},  // not the programs the build put beside the engine
                 {"ALSA_CONFIG_PATH", (tools.path() / "asound.conf").string()},
                 {"PELLAKIN_MICROPHONE", "pk_mic"},
                 {"PK_FAKE_VOICE_TEXT", "Jarvis, what time is it?"},
                 {"PK_FAKE_VOICE_LOG", (tools.path() / "whisper.log").string()}});
  ASSERT_TRUE(s.ready()) << s.why();
  install_base_model(s);

  auto [agent, settings] = ada_assistant(s);
  listen_for_jarvis(settings);
  settings["assistantAck"] = "off";
  settings["assistantLean"] = true;
  ASSERT_TRUE(s.rpc("set_settings", settings));
  // An earlier spoken exchange, which the lean request carries in front of itself.
  s.sql_exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at, source) VALUES (900, '" + agent +
             "', 'is the door   locked?', 'done', 1, 'voice')");
  s.sql_exec("INSERT INTO messages (agent_id, role, content, created_at, task_id) VALUES ('" + agent +
             "', 'user', 'is the door locked?', 1, 900), ('" + agent + "', 'assistant', 'Yes, it is.', 2, NULL)");
  enable_assistant(s, settings);

  int64_t task = -1;
  for (int i = 0; i < 6000 && task < 0; ++i) {
    task = s.sql_value("SELECT COALESCE(MAX(id), -1) FROM tasks WHERE source = 'voice' AND id > 900");
    if (task < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(task, 0) << "no voice task; whisper calls:\n" << [&] {
    std::ifstream in(tools.path() / "whisper.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  auto db = s.db();
  EXPECT_EQ(testing::scalar(db, "SELECT prompt FROM tasks WHERE id = ?1", task), "what time is it?");
  EXPECT_EQ(testing::scalar(db,
                            "SELECT content FROM messages WHERE task_id = ?1 AND role = 'user' AND thread_id IS NULL",
                            task),
            "what time is it?");
  ASSERT_EQ(s.wait_task_end(task), "done") << s.fake_log_text();
  // The turn's request as the program got it (an argument, or a JSON line on its input).
  const std::string prefaced =
      "[Recent voice exchanges, oldest first]\nUser: is the door locked?\nAssistant: Yes, it is.\n"
      "[End of recent exchanges. The current request follows.]\n\nwhat time is it?";
  std::function<bool(const Json&)> carries = [&](const Json& j) {
    if (j.is_string()) {
      const std::string& text = j.get_ref<const std::string&>();
      if (text.find(prefaced) != std::string::npos) return true;
      auto inner = json::parse(text);
      return inner && !inner->is_string() && carries(*inner);
    }
    for (const auto& item : j) {
      if ((item.is_string() || item.is_structured()) && carries(item)) return true;
    }
    return false;
  };
  bool found = false;
  for (const auto& rec : s.fake_log()) found = found || carries(rec);
  EXPECT_TRUE(found) << s.fake_log_text();
  auto status = s.rpc("assistant_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["wakeEngine"], "cli");  // no whisper-server here: whisper-cli checks the name
  EXPECT_EQ((*status)["micPermission"], "granted");

  std::string heard_back;
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(spoken_log);
    heard_back.assign((std::istreambuf_iterator<char>(in)), {});
    if (heard_back.find("noon") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!heard_back.empty() && (heard_back.back() == '\n' || heard_back.back() == ' ')) heard_back.pop_back();
  EXPECT_EQ(heard_back, "It is noon now, see the clock.");
}

}  // namespace
}  // namespace pellakin::e2e

namespace pellakin::e2e {
namespace {

// The pid the wake server's file names, when that process is alive.
std::optional<pid_t> running_wake_server(const loopfs::path& data) {
  std::ifstream in(data / "run" / "wake-server.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  if (testing::process_gone(static_cast<pid_t>(pid))) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// No microphone here, yet the wake check's server runs for as long as the assistant listens for
// its name: switched on ten times, the server is up every time, still after the acknowledgement
// clips are rendered, and it goes when switched off.
TEST(AssistantLoop, TheWakeServerRunsWhileTheAssistantListensForItsName) {
  TempDir tools;
  const loopfs::path bin = tools.path() / "bin";
  loopfs::create_directories(bin);
  loopfs::create_symlink(loopfs::path(PELLAKIN_FAKES_DIR) / "fake_whisper_server", bin / "whisper-server");
  // The speech program renders a clip once the wake server is up (a slow one does that too), and
  // notes the file it was told to write.
  const loopfs::path renders = tools.path() / "renders.log";
  auto slow_speech = [&](const loopfs::path& data) {
    std::ofstream(bin / "espeak-ng") << "#!/bin/sh\nfor i in $(seq 300); do [ -e '"
                                     << (data / "run" / "wake-server.pid").string()
                                     << "' ] && break; sleep 0.1; done\n"
                                        "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && echo \"$2\" >> '"
                                     << renders.string() << "'; shift; done\ncat > /dev/null\n";
    ::chmod((bin / "espeak-ng").c_str(), 0755);
  };
  ClaudeServe s(R"({"steps": []})", {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"PELLAKIN_VOICE_HELPERS", bin.string()}},
                std::nullopt, slow_speech);
  ASSERT_TRUE(s.ready()) << s.why();
  const loopfs::path pid_file = s.data() / "run" / "wake-server.pid";
  install_base_model(s);
  auto [agent, settings] = ada_assistant(s);
  listen_for_jarvis(settings);
  auto status = [&] { return s.rpc("assistant_status", Json::object()).value_or(Json()); };

  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    loopfs::remove(renders);
    enable_assistant(s, settings);
    auto held = [&] { return status()["wakeEngine"] == "server" && running_wake_server(s.data()); };
    ASSERT_TRUE(eventually(held, std::chrono::seconds(30))) << json::write(status());
    const pid_t server = *running_wake_server(s.data());
    // All four clips rendered and their folder cleared away.
    auto rendered = [&] {
      std::ifstream in(renders);
      std::vector<std::string> files;
      for (std::string line; std::getline(in, line);) files.push_back(line);
      return files.size() >= 4 && !loopfs::exists(loopfs::path(files.back()).parent_path());
    };
    ASSERT_TRUE(eventually(rendered, std::chrono::seconds(60)));
    EXPECT_EQ(running_wake_server(s.data()), server) << "the process id file is gone";
    EXPECT_EQ(status()["wakeEngine"], "server");
    EXPECT_EQ(status()["state"], "error");  // no microphone here

    s.sql_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('assistant.enabled', 'false')");
    ASSERT_TRUE(s.rpc("set_settings", settings));
    EXPECT_TRUE(testing::wait_gone(server));
    EXPECT_FALSE(loopfs::exists(pid_file));
  }
  // Nor does it outlive an engine that is killed.
  enable_assistant(s, settings);
  ASSERT_TRUE(eventually([&] { return running_wake_server(s.data()).has_value(); }, std::chrono::seconds(30)));
  const pid_t server = *running_wake_server(s.data());
  EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
  const bool gone = testing::wait_gone(server);
  if (!gone) ::kill(server, SIGKILL);
  EXPECT_TRUE(gone) << "whisper-server outlived the engine";
}

}  // namespace
}  // namespace pellakin::e2e
