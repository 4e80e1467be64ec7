#include "desktop/testing/memory_keychain.hpp"
#include "desktop/testing/hub_call.hpp"
#include "desktop/src/commands/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <set>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/app/app_voice_host.hpp"
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;

// A shell whose tray and capture windows exist and whose events are kept.
class EventShell final : public Shell {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  std::set<std::string> open{"tray", "capture"};

  int run(const ShellIdentity&, const std::vector<std::string>&, ShellHandlers) override { return 0; }
  void exit(int) override {}
  void post_main(std::function<void()> job) override { job(); }
  bool has_window(const std::string& label) override { return open.contains(label); }
  Status create_window(const WindowSpec&) override { return {}; }
  void show_window(const std::string&) override {}
  Status navigate(const std::string&, const std::string&) override { return {}; }
  Status reload_window(const std::string&) override { return {}; }
  void destroy_window(const std::string& label) override { open.erase(label); }
  std::vector<WindowInfo> windows() override { return {}; }
  void set_dock_visible(bool) override {}
  std::set<std::string> taken;  // shortcuts another program holds
  std::set<std::string> shortcuts;
  Status register_shortcut(const std::string& s) override {
    if (taken.contains(s)) return std::unexpected("held by another program");
    shortcuts.insert(s);
    return {};
  }
  void unregister_shortcut(const std::string& s) override { shortcuts.erase(s); }
  void on_open_urls(std::function<void(const std::vector<std::string>&)>) override {}
  std::vector<std::string> launch_urls() override { return {}; }
  void emit_to_window(const std::string& label, const std::string& name, const Json&) override {
    events.emplace_back(label, name);
  }
  void send_to_channel(const std::string&, uint64_t, const Json&) override {}
};

struct CommandsFixture : ::testing::Test {
  pellakin::testing::TempDir dir;
  EventShell shell;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  std::shared_ptr<UploadState> upload = std::make_shared<UploadState>();
  std::shared_ptr<SignInState> sign_in = std::make_shared<SignInState>();
  std::shared_ptr<const CommandHub> hub = std::make_shared<const CommandHub>();
  std::shared_ptr<voice::VoiceState> voice = std::make_shared<voice::VoiceState>();

  CommandsFixture() {
    voice->data_dir = dir.path();
    voice->host = make_app_voice_host(upload);
    shell.managed().manage(voice, "VoiceState");
    state->data_dir = dir.path();
    upload->queue.file = dir / "queue.json";
    state->session = std::make_shared<SessionStore>(KeychainStores{std::make_shared<testing::InMemoryKeychain>(), nullptr});
    shell.managed().manage(state, "AppState");
    shell.managed().manage(account, "AccountState");
    shell.managed().manage(upload, "UploadState");
    shell.managed().manage(sign_in, "SignInState");
    shell.managed().manage(std::make_shared<ProjectListState>(), "ProjectListState");
  }
  Result<Json> call(const std::string& command, Json args = Json::object()) {
    return testing::call_through_hub(*hub, shell, "tray", command, std::move(args));
  }
};

TEST_F(CommandsFixture, PushTellsBothWindowsAndTheWorkerAndTagsTheConfirmedAccount) {
  account->id = "b:u";
  auto id = queue_push(shell, ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", Json::object()}});
  ASSERT_TRUE(id) << id.error();
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.events, (Events{{"tray", "queue-changed"}, {"capture", "queue-changed"}}));
  EXPECT_TRUE(upload->wake.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(upload->wake.wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(upload->queue.items.back().account, "b:u");  // signed out: the kept account

  // Signed in before the account is confirmed: no tag, and no "account" key in the file.
  ASSERT_TRUE(state->session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  ASSERT_TRUE(queue_push(shell, ItemKind::note, Json{{"path", "/projects/p/notes"}}));
  EXPECT_FALSE(upload->queue.items.back().account);
  account->known = true;
  ASSERT_TRUE(queue_push(shell, ItemKind::note, Json::object()));
  EXPECT_EQ(upload->queue.items.back().account, "b:u");
  auto text = *fs::read_file(upload->queue.file);
  std::size_t tags = 0;
  for (auto at = text.find("\"account\""); at != std::string::npos; at = text.find("\"account\"", at + 1)) ++tags;
  EXPECT_EQ(tags, 2u) << text;

  shell.events.clear();
  auto refused = queue_push(shell, ItemKind::task, Json{{"path", "/tasks/../x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(The item's path "/tasks/../x" is not a service path)");
  EXPECT_EQ(upload->queue.items.size(), 3u);
  EXPECT_TRUE(shell.events.empty());

  // Without either window the event goes nowhere and nothing fails.
  shell.open.clear();
  EXPECT_TRUE(queue_push(shell, ItemKind::task, Json::object()));
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(CommandsFixture, TrayListsRetriesAndDiscardsItems) {
  const std::string rec_id = "4f9c2d1e-8b7a-4c3d-9e2f-1a2b3c4d5e6f";
  auto recording = dir / "voice_recordings" / rec_id;
  stdfs::create_directories(recording);
  ASSERT_TRUE(fs::write_file_atomic(recording / "audio.ogg", "x"));
  auto task = *queue_push(shell, ItemKind::task, Json{{"body", {{"title", std::string(100, 't')}}}});
  auto rec = *queue_push(shell, ItemKind::recording, Json{{"recording_id", rec_id}});
  upload->queue.items[0].status = ItemStatus::failed;
  upload->queue.items[0].attempts = 3;

  auto status = call("queue_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["queued"], 1);
  EXPECT_EQ((*status)["failed"], 1);
  EXPECT_EQ((*status)["items"][0]["summary"], std::string(80, 't') + "\u2026");

  shell.events.clear();
  EXPECT_EQ(*call("queue_retry", {{"id", task}}), Json(nullptr));
  EXPECT_EQ(upload->queue.items[0].status, ItemStatus::queued);
  EXPECT_EQ(upload->queue.items[0].attempts, 0u);
  EXPECT_EQ(*call("queue_discard", {{"id", rec}}), Json(nullptr));
  EXPECT_FALSE(stdfs::exists(recording));
  EXPECT_EQ(fs::read_file(upload->queue.file)->find(rec), std::string::npos);
  EXPECT_EQ(shell.events.size(), 4u);
  EXPECT_EQ(*call("queue_discard", {{"id", "unknown"}}), Json(nullptr));

  // queue.json cannot be written: the discard is refused in the user's words, the item stays
  // listed as the file holds it, and its recording stays on disk.
  stdfs::create_directories(recording);
  auto kept = *queue_push(shell, ItemKind::recording, Json{{"recording_id", rec_id}});
  ASSERT_TRUE(fs::write_file_atomic(dir / "blocker", "x"));
  upload->queue.file = dir / "blocker" / "queue.json";
  auto refused = call("queue_discard", {{"id", kept}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("Could not save"));
  EXPECT_TRUE(stdfs::exists(recording));
  ASSERT_FALSE(upload->queue.items.empty());
  EXPECT_EQ(upload->queue.items.back().id, kept);
}

TEST_F(CommandsFixture, CaptureQueuesTheParsedRequestAndAnswersHowItWent) {
  // Signed out: queued at once, the worker sends it after sign-in.
  auto reply = call("capture", {{"text", "link: example.com/a read later #Docs"}, {"kind", nullptr}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], "queued");
  EXPECT_EQ((*reply)["signed_in"], false);
  ASSERT_EQ(upload->queue.items.size(), 1u);
  EXPECT_EQ((*reply)["id"], upload->queue.items[0].id);
  EXPECT_EQ(upload->queue.items[0].kind, ItemKind::link);
  EXPECT_EQ(json::write(upload->queue.items[0].payload),
            R"({"method":"POST","path":"/links","body":{"destination_url":"https://example.com/a","title":"read later","tags":["docs"]}})");

  // A refusal queues nothing.
  auto refused = call("capture", {{"text", "note: idea"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Notes need a project: add @project, or pick a default project in the tray");
  EXPECT_EQ(upload->queue.items.size(), 1u);

  // Signed in, the worker marks the item failed while the command watches it.
  ASSERT_TRUE(state->session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) {
      {
        std::lock_guard lock(upload->queue.mutex);
        for (auto& item : upload->queue.items)
          if (item.kind == ItemKind::task) {
            item.status = ItemStatus::failed;
            item.last_error = "Refused (422)";
          }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto failed = call("capture", {{"text", "Fix door"}});
  stop = true;
  worker.join();
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(json::write(*failed), fmt::format(R"j({{"status":"failed","id":"{}","error":"Refused (422)","signed_in":true}})j",
                                              upload->queue.items.back().id));
}

TEST_F(CommandsFixture, SettingsAreAnsweredAndSaved) {
  state->settings.groups.other = true;
  EXPECT_EQ(json::write(*call("get_settings")),
            R"({"groups":{"leads":true,"payments":true,"tasks":true,"uptime":true,"inbox":true,"other":true},"default_project_id":null})");
  auto set = call("set_settings", {{"settings", {{"groups", {{"leads", false}}}, {"default_project_id", "p1"}}}});
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["groups"]["leads"], false);
  EXPECT_EQ((*set)["groups"]["other"], false);
  EXPECT_EQ(*fs::read_file(dir / "settings.json"), json::write_pretty(*set));
  EXPECT_EQ((*call("get_settings"))["default_project_id"], "p1");
  EXPECT_EQ(call("set_settings", {{"settings", {{"groups", nullptr}}}}).error(),
            "invalid argument settings of command set_settings: invalid type: null, expected struct Groups");
  EXPECT_EQ((*call("get_settings"))["default_project_id"], "p1");
}

TEST_F(CommandsFixture, AppInfoSignInStateAndCaptureClose) {
  EXPECT_EQ(json::write(*call("app_info")), R"({"version":"0.2.5","engine_version":"0.1.0","hotkey":"Ctrl+Alt+Space","hotkey_ok":false})");
  state->hotkey_ok = true;
  EXPECT_EQ((*call("app_info"))["hotkey_ok"], true);
  // The engine that answers says its own version: another one than this build's is shown as it is.
  auto supervisor = std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{});
  shell.managed().manage(supervisor, "EngineSupervisor");
  EXPECT_EQ((*call("app_info"))["engine_version"], "0.1.0");
  supervisor->with_status([](runner::SupervisorStatus& s) { s.engine_version = "0.3.0"; });
  EXPECT_EQ((*call("app_info"))["engine_version"], "0.3.0");

  // An expired session counts as signed out; the error is answered on its own.
  ASSERT_TRUE(state->session->save_session({"tok", "2001-01-01T00:00:00Z"}));
  sign_in->error = "That code was not accepted";
  EXPECT_EQ(json::write(*call("auth_status")),
            R"({"signed_in":false,"expires_at":null,"error":"That code was not accepted"})");
  ASSERT_TRUE(state->session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  sign_in->error.reset();
  EXPECT_EQ(json::write(*call("auth_status")), R"({"signed_in":true,"expires_at":"2999-01-01T00:00:00Z","error":null})");

  EXPECT_EQ(*call("close_capture"), Json(nullptr));
  EXPECT_FALSE(shell.open.contains("capture"));
  EXPECT_EQ(*call("close_capture"), Json(nullptr));  // no window: still null
}

TEST_F(CommandsFixture, VoiceSettingsAreNormalisedSavedAndDriveTheDictationShortcut) {
  auto set = call("voice_set_settings", {{"settings", {{"model", "nope"}, {"language", " pt-BR "}, {"dictation", true}}}});
  ASSERT_TRUE(set) << set.error();
  const std::string want = R"({"model":"parakeet-v3-int8","language":"pt-BR","dictation":true,"dictation_paste":false})";
  EXPECT_EQ(json::write(*set), want);
  EXPECT_EQ(voice->settings_snapshot().language, "pt-BR");
  const auto file = *fs::read_file(dir / "voice_settings.json");
  EXPECT_EQ(file, json::write_pretty(*set));
  EXPECT_EQ(file.back(), '}');
  EXPECT_TRUE(shell.shortcuts.contains("ctrl+alt+d"));
  EXPECT_TRUE(voice->dictation_hotkey_ok);
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.events, (Events{{"tray", "voice-changed"}}));

  // Held by another program: the settings still succeed, the flag says it is not registered.
  shell.shortcuts.clear();
  shell.taken.insert("ctrl+alt+d");
  ASSERT_TRUE(call("voice_set_settings", {{"settings", {{"dictation", true}}}}));
  EXPECT_FALSE(voice->dictation_hotkey_ok);
  shell.taken.clear();
  ASSERT_TRUE(call("voice_set_settings", {{"settings", {{"dictation", true}}}}));
  EXPECT_EQ(json::write(*call("voice_set_settings", {{"settings", Json::object()}})),
            R"({"model":"parakeet-v3-int8","language":"auto","dictation":false,"dictation_paste":false})");
  EXPECT_FALSE(shell.shortcuts.contains("ctrl+alt+d"));
  EXPECT_FALSE(voice->dictation_hotkey_ok);

  // A wrong type refuses the whole argument: nothing stored or written.
  ASSERT_TRUE(call("voice_set_settings", {{"settings", {{"language", "fr"}}}}));
  const auto before = *fs::read_file(dir / "voice_settings.json");
  EXPECT_FALSE(call("voice_set_settings", {{"settings", {{"language", "en"}, {"dictation", "yes"}}}}));
  EXPECT_EQ(voice->settings_snapshot().language, "fr");
  EXPECT_EQ(*fs::read_file(dir / "voice_settings.json"), before);
}

TEST_F(CommandsFixture, SpeechModelDeletion) {
  EXPECT_EQ(call("voice_model_delete", {{"id", "bogus"}}).error(), "Unknown model");
  auto model = dir / "models" / "whisper-small";
  stdfs::create_directories(model);
  ASSERT_TRUE(fs::write_file_atomic(model / "ggml.bin", "x"));
  stdfs::create_directories(dir / "models" / "whisper-base");
  ASSERT_TRUE(fs::write_file_atomic(dir / "models" / "whisper-base" / "ggml.bin", "y"));
  EXPECT_EQ(*call("voice_model_delete", {{"id", "whisper-small"}}), Json(nullptr));
  EXPECT_FALSE(stdfs::exists(model));
  EXPECT_TRUE(stdfs::exists(dir / "models" / "whisper-base" / "ggml.bin"));
  // Never downloaded: the missing folder counts as deleted.
  shell.events.clear();
  EXPECT_EQ(*call("voice_model_delete", {{"id", "whisper-small"}}), Json(nullptr));
  EXPECT_EQ(shell.events.size(), 1u);
}

}  // namespace
}  // namespace pellakin::desktop
