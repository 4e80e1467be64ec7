// Voice notes end to end inside this process: the commands through the hub, the microphone of a
// private PulseAudio server fed exact frames, and the real transcriber side process (the scripted
// program in its transcription mode over the stand-in speech libraries).
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto/sha1.hpp"
#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/app/app_voice_host.hpp"
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/platform/paste_helpers.hpp"
#include "desktop/src/speech/model_fixture_test.hpp"
#include "desktop/src/speech/transcriber_process.hpp"
#include "desktop/src/voice/recording_folder.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/voice/voice_control.hpp"
#include "desktop/src/voice/dictation_typing.hpp"
#include "desktop/src/voice/note_finish.hpp"
#include "desktop/testing/hub_call.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "desktop/testing/private_pulse.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/small_file_system.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

namespace sfs = std::filesystem;
using pellakin::testing::eventually;
using pellakin::testing::TempDir;

// Records what the voice side shows: events, notifications, the tray icon's texts, windows.
class VoiceShell final : public testing::StubShell {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::string, std::string>> notes;
  std::set<std::string> open;
  std::string tooltip, title;
  std::optional<std::string> clipboard;

  bool has_window(const std::string& label) override {
    std::lock_guard lock(mutex);
    return open.contains(label);
  }
  Status create_window(const WindowSpec& spec) override {
    std::lock_guard lock(mutex);
    open.insert(spec.label);
    return {};
  }
  std::optional<IconRect> tray_icon_rect() override { return IconRect{100, 0, 24, 24}; }
  void emit_to_window(const std::string& label, const std::string& name, const Json&) override {
    std::lock_guard lock(mutex);
    events.emplace_back(label, name);
  }
  Status notify(const std::string& t, const std::string& body) override {
    std::lock_guard lock(mutex);
    notes.emplace_back(t, body);
    return {};
  }
  void set_tray_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex);
    tooltip = text;
  }
  std::optional<std::string> clipboard_text() override { return clipboard; }
  void set_clipboard_text(const std::string& text) override { clipboard = text; }
  void clear_clipboard() override { clipboard.reset(); }
  void set_tray_title(const std::string& text) override {
    std::lock_guard lock(mutex);
    title = text;
  }
};

std::vector<int16_t> pcm_of(const sfs::path& file) {
  auto bytes = fs::read_file(file).value_or("");
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

class VoiceNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    pulse.use_in_this_process();
    ::setenv("CORVESSA_SPEECH_LIBS", (testing::desktop_bin_dir() + "/tests/fakes/speech").c_str(), 1);
    hear("hello world");
    auto runs = speech::transcribe_run_settings();
    runs.helper = testing::desktop_bin_dir() + "/corvessa-desktop-scripted";
    speech::set_transcribe_run_settings(runs);
    const auto model = speech::find_speech_model("whisper-base");
    for (const auto& f : model->files)
      sfs::resize_file(data.write("models/whisper-base/" + f.name, ""), f.size);
    voice->data_dir = data.path();
    voice->settings.model = "whisper-base";
    app->data_dir = data.path();
    upload->queue.file = data / "queue.json";
    app->session = std::make_shared<SessionStore>(KeychainStores{std::make_shared<testing::InMemoryKeychain>(), nullptr});
    voice->host = make_app_voice_host(upload);
    shell.managed().manage(voice, "VoiceState");
    shell.managed().manage(app, "AppState");
    shell.managed().manage(std::make_shared<AccountState>(), "AccountState");
    shell.managed().manage(upload, "UploadState");
  }
  void TearDown() override {
    speech::set_transcribe_run_settings({});
    ::unsetenv("CORVESSA_FAKE_SPEECH");
  }

  // What the stand-in recogniser hears, from the next transcription on.
  void hear(const std::string& text) {
    ::setenv("CORVESSA_FAKE_SPEECH", nlohmann::json{{"pieces", {{{"text", text}}}}}.dump().c_str(), 1);
  }
  Result<Json> call(const std::string& command, Json args = Json::object()) {
    return testing::call_through_hub(*hub, shell, "tray", command, std::move(args));
  }
  std::vector<sfs::path> recordings() const {
    std::vector<sfs::path> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(data / "voice_recordings", ec)) out.push_back(e.path());
    return out;
  }
  voice::VoicePhase phase() {
    std::lock_guard lock(voice->mutex);
    return voice->activity.phase;
  }
  std::optional<std::string> voice_error() {
    std::lock_guard lock(voice->mutex);
    return voice->activity.error;
  }
  // A note of `seconds` of every channel at `value`: started, fed, stopped (the stop answers once
  // the note is finished). The recording's folder.
  sfs::path record(double seconds, int16_t value) {
    auto started = call("voice_toggle_note");
    EXPECT_TRUE(started) << started.error();
    auto folders = recordings();
    EXPECT_EQ(folders.size(), 1u);
    if (folders.size() != 1) return {};
    EXPECT_TRUE(pulse.write_constant(seconds, value));
    // These cases hinge on the note's length class, not its last frame: the server may hold the
    // tail of a finite write back.
    const auto bytes = static_cast<uint64_t>(seconds * 48000 - testing::PrivatePulse::kHeldBackFrames) * 2;
    // Long notes under a loaded machine take a while through the server: a few rounds.
    auto heard = [&] {
      std::error_code ec;
      return sfs::file_size(folders[0] / "audio.pcm", ec) >= bytes;
    };
    bool all = false;
    for (int round = 0; round < 3 && !all; ++round) all = eventually(heard);
    std::error_code ec;
    EXPECT_TRUE(all) << sfs::file_size(folders[0] / "audio.pcm", ec) << " of " << bytes;
    auto stopped = call("voice_toggle_note");
    EXPECT_TRUE(stopped) << stopped.error();
    return folders[0];
  }
  std::vector<Item> queued() {
    std::lock_guard lock(upload->queue.mutex);
    return upload->queue.items;
  }

  testing::PrivatePulse pulse{48000, 2};
  TempDir data;
  VoiceShell shell;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<UploadState> upload = std::make_shared<UploadState>();
  std::shared_ptr<voice::VoiceState> voice = std::make_shared<voice::VoiceState>();
  std::shared_ptr<const CommandHub> hub = std::make_shared<const CommandHub>();
};

TEST_F(VoiceNotes, ANoteBecomesADraftThenExactlyOneQueuedRecording) {
  ASSERT_TRUE(call("voice_toggle_note"));
  {
    std::lock_guard lock(shell.mutex);
    EXPECT_EQ(shell.tooltip, "Corvessa - recording");
    EXPECT_EQ(shell.title, "\u25cf REC");
  }
  EXPECT_EQ(phase(), voice::VoicePhase::recording);
  auto folders = recordings();
  ASSERT_EQ(folders.size(), 1u);
  const auto dir = folders[0];
  const auto id = dir.filename().string();
  ASSERT_TRUE(pulse.write_constant(3.0, 16384));
  // All but the last few frames: a loaded machine has been seen to take over ten seconds through
  // the sound server, and the server to hold a frame of a finite write back for good.
  constexpr uint64_t kMostBytes = 288000, kLeastBytes = kMostBytes * 99 / 100;
  ASSERT_TRUE(eventually([&] { return sfs::file_size(dir / "audio.pcm") >= kLeastBytes; }, std::chrono::seconds(60)))
      << sfs::file_size(dir / "audio.pcm") << " of " << kMostBytes;
  ASSERT_TRUE(call("voice_toggle_note"));
  EXPECT_EQ(phase(), voice::VoicePhase::idle);

  auto meta = nlohmann::ordered_json::parse(fs::read_file(dir / "meta.json").value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "rate", "started_at_ms", "project_hint"}));
  EXPECT_EQ(meta["rate"], 48000);
  EXPECT_TRUE(meta["project_hint"].is_null());
  const auto pcm = pcm_of(dir / "audio.pcm");
  // Every sample the note kept is one the microphone gave: none invented, none changed.
  EXPECT_GE(pcm.size(), kLeastBytes / 2);
  EXPECT_LE(pcm.size(), kMostBytes / 2);
  EXPECT_EQ(std::count(pcm.begin(), pcm.end(), int16_t{16384}), static_cast<std::ptrdiff_t>(pcm.size()));

  auto draft = nlohmann::json::parse(fs::read_file(data / "voice_draft.json").value());
  EXPECT_EQ(draft["text"], "hello world");
  EXPECT_EQ(draft["engine"], "whisper-base");
  EXPECT_NEAR(draft["duration_s"].get<double>(), static_cast<double>(pcm.size()) / 48000, 0.001);
  EXPECT_EQ(draft["recording_id"], id);
  {
    std::lock_guard lock(shell.mutex);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(shell.notes, (Pairs{{"Voice note ready", "Review it in the tray, then save."}}));
    EXPECT_TRUE(shell.open.contains("tray"));
    EXPECT_NE(shell.title, "\u25cf REC");  // the unread count's display is back
  }

  // A new note waits for the draft.
  auto refused = call("voice_toggle_note");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Save or discard the current voice note first.");
  EXPECT_EQ(recordings().size(), 1u);

  auto saved = call("voice_save", {{"text", "Hello world"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["status"], "queued");
  EXPECT_EQ((*saved)["error"], nullptr);
  EXPECT_EQ((*saved)["signed_in"], false);
  auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ((*saved)["id"], items[0].id);
  EXPECT_EQ(items[0].kind, ItemKind::recording);
  EXPECT_EQ(items[0].payload["path"], "/voice-notes/recordings/" + id + "/finish");
  EXPECT_EQ(items[0].payload["body"]["mime"], "audio/ogg");
  EXPECT_EQ(items[0].payload["body"]["duration_s"], 3);
  EXPECT_EQ(items[0].payload["body"]["transcript"], "Hello world");
  EXPECT_FALSE(sfs::exists(data / "voice_draft.json"));
  EXPECT_TRUE(sfs::exists(dir / "audio.pcm"));  // the queue's now
  auto again = call("voice_save", {{"text", "Hello world"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "There is no voice note to save");
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(VoiceNotes, ShortSilentAndWordlessNotes) {
  const std::string no_sound =
      "No sound was captured. Check that the microphone is switched on in Settings, Privacy, Microphone, and that "
      "the right input is chosen in Settings, Sound.";
  struct Case {
    double seconds;
    int16_t value;
    std::string heard;
    std::optional<std::string> error;
    bool queued;
  } cases[] = {
      {0.3, 0, "", "That was too short. Hold on a little longer.", false},  // too short beats silent
      {2.0, 0, "hello", no_sound, false},
      {4.0, 9000, "", "No speech was recognised.", false},
      {12.0, 9000, "  ", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    hear(c.heard);
    set_voice_error(*voice, std::nullopt);
    const auto dir = record(c.seconds, c.value);
    EXPECT_EQ(phase(), voice::VoicePhase::idle);
    EXPECT_EQ(voice_error(), c.error);
    EXPECT_EQ(sfs::exists(dir), c.queued);
  }
  auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].payload["body"].contains("transcript"));
  EXPECT_EQ(items[0].payload["body"]["transcription_error"], "No speech was recognised.");
  EXPECT_EQ(items[0].payload["body"]["duration_s"], 12);
  std::lock_guard lock(shell.mutex);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.notes, (Pairs{{"Voice note saved",
                                 "Saved with its audio, without text (No speech was recognised). Open it in Corvessa to "
                                 "transcribe it."}}));
}

// A Parakeet model of the right sizes counts as installed whatever its bytes; on bad ones the
// library ends the transcriber, and the user hears what mends it.
TEST_F(VoiceNotes, AParakeetModelTheLibraryCannotReadIsNamedForWhatMendsIt) {
  const auto model = speech::find_speech_model("parakeet-v3-int8");
  ASSERT_TRUE(model);
  for (const auto& f : model->files) sfs::resize_file(data.write("models/parakeet-v3-int8/" + f.name, ""), f.size);
  {
    std::lock_guard lock(voice->mutex);
    voice->settings.model = "parakeet-v3-int8";
  }
  ::setenv("CORVESSA_FAKE_SPEECH", R"({"pieces":[{"text":"hello"}],"exit_in_load":255})", 1);
  const auto dir = record(4.0, 9000);
  EXPECT_EQ(phase(), voice::VoicePhase::idle);
  EXPECT_FALSE(sfs::exists(data / "voice_draft.json"));
  // Kept with its audio, the reason with it.
  EXPECT_TRUE(sfs::exists(dir));
  auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload["body"]["transcription_error"],
            "Could not load the Parakeet model. Delete it and download it again.");
  std::lock_guard lock(shell.mutex);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.notes, (Pairs{{"Voice note saved",
                                 "Saved with its audio, without text (Could not load the Parakeet model. Delete it and "
                                 "download it again). Open it in Corvessa to transcribe it."}}));
}

TEST_F(VoiceNotes, RefusedSavesKeepTheDraft) {
  {
    std::lock_guard lock(voice->mutex);
    voice->activity.draft = voice::Draft{"text", "en", "whisper-base", 2.0f, 10, std::nullopt};
  }
  auto missing = call("voice_save", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `text` for command `voice_save`: command voice_save missing required key text");
  auto wrong = call("voice_save", {{"text", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `text` for command `voice_save`: ")) << wrong.error();
  auto long_title = call("voice_save", {{"text", "hi"}, {"title", std::string(201, 't')}});
  ASSERT_FALSE(long_title);
  EXPECT_EQ(long_title.error(), "The title is 200 characters at most");
  {
    std::lock_guard lock(voice->mutex);
    EXPECT_TRUE(voice->activity.draft);
  }
  // Its recording gone, the note is saved as text alone, in the draft's language.
  auto saved = call("voice_save", {{"text", "hi"}});
  ASSERT_TRUE(saved) << saved.error();
  auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, ItemKind::voice);
  EXPECT_EQ(items[0].payload["body"]["language"], "en");

  // Discard takes the draft and its folder.
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";
  data.write("voice_recordings/" + id + "/meta.json", "{}");
  {
    std::lock_guard lock(voice->mutex);
    voice->activity.draft = voice::Draft{"text", std::nullopt, "whisper-base", 2.0f, 10, id};
    voice->activity.project_hint = "p";
  }
  ASSERT_TRUE(call("voice_discard"));
  EXPECT_FALSE(sfs::exists(data / "voice_recordings" / id));
  std::lock_guard lock(voice->mutex);
  EXPECT_FALSE(voice->activity.draft);
  EXPECT_FALSE(voice->activity.project_hint);
}

// A disk that fills under a note stops it where the disk took no more, and the notice of its
// draft says so: the speaker may have gone on talking. Once there is room again it is saved whole.
// A disk that took too little for a note says so too, not that the note was too short.
TEST_F(VoiceNotes, ADiskThatFillsUnderANoteStopsItAndTheNoticeSaysSo) {
  testing::SmallFileSystem disk(data.path(), 1u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const auto model = speech::find_speech_model("whisper-base");
  for (const auto& f : model->files) sfs::resize_file(data.write("models/whisper-base/" + f.name, ""), f.size);
  // What the user later removes: first all but 32 KiB of the disk (a quarter of a second).
  auto other = data.write("other-file", std::string((1u << 20) - (32u << 10), 'x'));
  ASSERT_TRUE(call("voice_toggle_note"));
  ASSERT_TRUE(pulse.write_constant(2.0, 16384));
  // The note goes idle first, then says why.
  ASSERT_TRUE(eventually([&] { return phase() == voice::VoicePhase::idle && voice_error(); }, std::chrono::seconds(60)));
  EXPECT_EQ(voice_error(), "The note could not be recorded: the disk is full.");
  EXPECT_TRUE(recordings().empty());

  sfs::remove(other);
  other = data.write("other-file", std::string(256u << 10, 'x'));
  ASSERT_TRUE(call("voice_toggle_note"));
  ASSERT_EQ(recordings().size(), 1u);
  const auto dir = recordings()[0];
  ASSERT_TRUE(pulse.write_constant(15.0, 16384));  // more than the disk holds: 8 s of 48 kHz samples
  // The draft first, then its notice.
  ASSERT_TRUE(eventually(
      [&] {
        if (phase() != voice::VoicePhase::idle) return false;
        std::lock_guard lock(shell.mutex);
        return !shell.notes.empty();
      },
      std::chrono::seconds(60)));
  float seconds = 0;
  {
    std::lock_guard lock(voice->mutex);
    ASSERT_TRUE(voice->activity.draft);
    seconds = voice->activity.draft->duration_s;
  }
  EXPECT_GT(seconds, 3.0f);
  EXPECT_LT(seconds, 10.0f);
  {
    std::lock_guard lock(shell.mutex);
    ASSERT_EQ(shell.notes.size(), 1u);
    EXPECT_EQ(shell.notes[0].first, "Voice note ready");
    EXPECT_EQ(shell.notes[0].second, fmt::format("The note stopped after {:.0f} s: the disk is full. Review it in the "
                                                 "tray, then save.",
                                                 seconds));
  }
  auto refused = call("voice_save", {{"text", "Hello world"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not save: the disk is full");
  sfs::remove(other);
  auto saved = call("voice_save", {{"text", "Hello world"}});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].payload["path"], "/voice-notes/recordings/" + dir.filename().string() + "/finish");
}

TEST_F(VoiceNotes, CancelAndAMissingMicrophoneLeaveNoFolder) {
  ASSERT_TRUE(call("voice_toggle_note"));
  ASSERT_EQ(recordings().size(), 1u);
  ASSERT_TRUE(call("voice_cancel"));
  EXPECT_EQ(phase(), voice::VoicePhase::idle);
  EXPECT_TRUE(recordings().empty());
  EXPECT_TRUE(call("voice_cancel"));  // idle: nothing happens

  pulse.stop();
  auto none = call("voice_toggle_note");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No microphone is available.");
  EXPECT_EQ(voice_error(), "No microphone is available.");
  EXPECT_TRUE(recordings().empty());
  std::lock_guard lock(shell.mutex);
  EXPECT_TRUE(shell.notes.empty());
}

TEST_F(VoiceNotes, TheWorkerFinishesWhatTheLastRunLeft) {
  auto leftover = [&](const std::string& id, double seconds) {
    data.write("voice_recordings/" + id + "/meta.json",
               voice::meta_json_text({id, 16000, 1, std::nullopt}));
    data.write("voice_recordings/" + id + "/audio.pcm",
               std::string(static_cast<size_t>(seconds * 16000) * 2, '\x10'));
    return data / "voice_recordings" / id;
  };
  const auto recovered = leftover("1a1b2c3d-0000-4000-8000-000000000001", 3.0);
  const auto short_one = leftover("2a1b2c3d-0000-4000-8000-000000000002", 0.3);
  const auto sent = leftover("3a1b2c3d-0000-4000-8000-000000000003", 5.0);
  data.write("voice_recordings/3a1b2c3d-0000-4000-8000-000000000003/sent", "1");
  const auto drafted = leftover("4a1b2c3d-0000-4000-8000-000000000004", 0.2);
  const auto in_queue = leftover("5a1b2c3d-0000-4000-8000-000000000005", 0.2);
  const auto target = leftover("6a1b2c3d-0000-4000-8000-000000000006", 3.0);
  sfs::create_directory_symlink(target, data / "voice_recordings" / "7a1b2c3d-0000-4000-8000-000000000007");
  sfs::rename(target, data / "elsewhere");
  data.write("voice_recordings/damaged-name/meta.json", "{");
  {
    std::lock_guard lock(voice->mutex);
    voice->activity.draft = voice::Draft{"t", std::nullopt, "e", 1, 1, "4a1b2c3d-0000-4000-8000-000000000004"};
  }
  ASSERT_TRUE(queue_append(upload->queue, ItemKind::recording,
                           {{"path", "/x"}, {"recording_id", "5a1b2c3d-0000-4000-8000-000000000005"}}, std::nullopt));
  voice->leftover_recordings = voice::leftover_recordings(data / "voice_recordings");

  rt::block_on(voice::voice_worker(voice::voice_link(shell)));
  EXPECT_EQ(phase(), voice::VoicePhase::idle);
  EXPECT_FALSE(sfs::exists(short_one));
  EXPECT_FALSE(sfs::exists(sent));
  EXPECT_TRUE(sfs::exists(drafted));
  EXPECT_TRUE(sfs::exists(in_queue));
  EXPECT_TRUE(sfs::exists(recovered));  // the queue's now
  EXPECT_TRUE(sfs::exists(data / "elsewhere" / "meta.json"));
  EXPECT_TRUE(sfs::is_symlink(data / "voice_recordings" / "7a1b2c3d-0000-4000-8000-000000000007"));
  EXPECT_TRUE(sfs::exists(data / "voice_recordings" / "damaged-name"));
  auto items = queued();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].payload["recording_id"], "1a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(items[1].payload["body"]["transcript"], "hello world");
  EXPECT_EQ(items[1].payload["body"]["duration_s"], 3);
  std::lock_guard lock(shell.mutex);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.notes,
            (Pairs{{"Voice note recovered", "A recording that was interrupted has been transcribed and saved."}}));
}

// Ctrl+Alt+D is held to talk: the presses and releases come in order, but the task of each can
// run before or after the others. Whatever order they run in, a dictation records exactly while
// the key is down at the end: one released before its press's task ran never starts, or stops.
TEST_F(VoiceNotes, DictationFollowsTheKeyWhicheverOrderItsTasksRun) {
  {
    std::lock_guard lock(voice->settings_mutex);
    voice->settings.dictation = true;
  }
  // The press checks the model's bytes: a sound stand-in.
  const auto catalogue = speech::write_stand_in_model(data.path(), *speech::find_speech_model("whisper-base"));
  ::setenv("CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue.c_str(), 1);
  ::setenv("CORVESSA_MODEL_HUB_URL", speech::kStandInModelHub, 1);
  const auto link = voice::voice_link(shell);
  struct Case {
    std::string keys;        // P: a press, R: a release, in the order they happened
    std::vector<int> order;  // the order in which their tasks run
    bool recording;          // whether a dictation records afterwards
  };
  const std::vector<Case> cases = {
      {"P", {0}, true},
      {"PR", {0, 1}, false},
      {"PR", {1, 0}, false},
      {"PP", {1, 0}, true},
      {"PRP", {1, 2, 0}, true},
      {"PRP", {2, 1, 0}, true},
      {"PRPR", {3, 2, 1, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys + " run as " + ::testing::PrintToString(c.order));
    std::vector<std::optional<rt::Task<void>>> tasks;
    for (char key : c.keys) tasks.push_back(voice::take_dictation_key(link, key == 'P'));
    for (int i : c.order)
      if (tasks[i]) rt::block_on(std::move(*tasks[i]));
    EXPECT_EQ(phase(), c.recording ? voice::VoicePhase::recording : voice::VoicePhase::idle);
    // Let go, for the next case.
    if (auto up = voice::take_dictation_key(link, false)) rt::block_on(std::move(*up));
    ASSERT_EQ(phase(), voice::VoicePhase::idle);
  }
  ::unsetenv("CORVESSA_SPEECH_MODEL_CATALOGUE");
  ::unsetenv("CORVESSA_MODEL_HUB_URL");
}

TEST(Dictation, TextIsTypedInChunksAndNeedsADisplayToReach) {
  const auto sizes = [](const std::vector<std::u16string>& chunks) {
    std::vector<size_t> out;
    for (const auto& c : chunks) out.push_back(c.size());
    return out;
  };
  EXPECT_EQ(sizes(voice::utf16_chunks(std::string(40, 'a'), 16)), (std::vector<size_t>{16, 16, 8}));
  // A character of two code units is never cut: it starts the next chunk.
  auto split = voice::utf16_chunks(std::string(15, 'b') + "\xF0\x9F\x98\x80", 16);
  ASSERT_EQ(sizes(split), (std::vector<size_t>{15, 2}));
  EXPECT_EQ(split[1], u"\U0001F600");

  VoiceShell shell;
  shell.set_clipboard_text("mine");
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display ? display : "";
  ::setenv("DISPLAY", ":4711", 1);  // no such display
  auto refused = voice::dictation_paste_task(*shell.main_thread_link(), &shell, " two\nwords ", true);
  if (kept.empty()) ::unsetenv("DISPLAY");
  else ::setenv("DISPLAY", kept.c_str(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Dictation needs Accessibility. Use Grant Accessibility in the tray.");
  EXPECT_EQ(shell.clipboard_text(), "mine");
}

// The paste runs on the blocking pool after the transcription, so a quit may come first: the
// clipboard is then left alone, and nothing of the gone shell is touched.
TEST(Dictation, TheClipboardOfAShellThatIsGoneIsLeftAlone) {
  auto shell = std::make_unique<VoiceShell>();
  auto main = shell->main_thread_link();
  Shell* raw = shell.get();
  clipboard_write_text(*main, raw, "before the quit");
  EXPECT_EQ(clipboard_read_text(*main, raw), "before the quit");
  shell.reset();
  clipboard_write_text(*main, raw, "after");
  clipboard_clear(*main, raw);
  EXPECT_EQ(clipboard_read_text(*main, raw), std::nullopt);
}

// The press of Ctrl+Alt+D takes the tray's verdict on the model: a file of the model's own size
// with other bytes is refused there, before anything is said; a sound model is taken.
TEST(VoiceNotesProgram, ADictationWithADamagedModelOfTheRightSizeIsRefusedAtThePress) {
  testing::PrivatePulse pulse(48000, 2);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  TempDir home;
  const auto data_dir = home.path() / ".local/share/app.corvessa.desktop";
  const auto model = *speech::find_speech_model("whisper-base");
  home.write(".local/share/app.corvessa.desktop/voice_settings.json", R"({"model":"whisper-base","dictation":true})");
  auto start = [&](const std::string& catalogue) {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PULSE_SERVER", pulse.server()},
        {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"},
        {"CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue},
        {"CORVESSA_MODEL_HUB_URL", speech::kStandInModelHub},
        {"CORVESSA_FAKE_SPEECH", R"({"pieces":[{"text":"hello world"}]})"},
        {"CORVESSA_SPEECH_LIBS", testing::desktop_bin_dir() + "/tests/fakes/speech"}};
    return std::make_unique<testing::ScriptedApp>(home.path(), std::vector<std::string>{"--hidden", "--script-shortcuts", "on"},
                                                  env);
  };
  auto status = [](testing::ScriptedApp& app) { return app.request(testing::tray_call("voice_status"))["value"]; };
  auto key = [](testing::ScriptedApp& app, bool pressed) {
    ASSERT_EQ(app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+d"}, {"pressed", pressed}})["ok"], true);
  };
  auto quit = [](testing::ScriptedApp& app) {
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  };

  // The model's own sizes, but zeros where the catalogue pins other bytes' digest.
  nlohmann::json pinned = nlohmann::json::object();
  for (const auto& f : model.files) {
    sfs::resize_file(home.write(".local/share/app.corvessa.desktop/models/whisper-base/" + f.name, ""), f.size);
    pinned[f.name] = {{"digest", crypto::sha1_hex("the published bytes")}};
  }
  auto log_text = [&] { return pellakin::testing::read_file(home.path() / ".local/state/app.corvessa.desktop/desktop.log"); };
  const std::string refused = "The " + model.label + " model is damaged. Download it again (tray, Voice tab).";
  {
    auto app = start(pinned.dump());
    // Judged at the start, before any press or look of the tray (the whole file read once: the
    // bound is many times that): the tray's first look has the verdict, and the press finds it kept.
    const std::string judged = "voice: dictation model whisper-base: " + refused;
    ASSERT_TRUE(eventually([&] { return log_text().find(judged) != std::string::npos; }, std::chrono::seconds(60)))
        << log_text();
    const Json first_look = status(*app)["models"];
    for (const auto& m : first_look)
      if (m["id"] == "whisper-base") {
        EXPECT_EQ(m["installed"], false) << m;
        EXPECT_FALSE(m.value("checking", false)) << m;
      }
    key(*app, true);
    ASSERT_TRUE(eventually([&] { return status(*app)["error"] == refused; })) << status(*app);
    EXPECT_EQ(status(*app)["phase"], "idle");
    EXPECT_TRUE(!sfs::exists(data_dir / "voice_recordings") || sfs::is_empty(data_dir / "voice_recordings"));
    key(*app, false);
    const Json models = status(*app)["models"];
    for (const auto& m : models)
      if (m["id"] == "whisper-base") {
        EXPECT_EQ(m["installed"], false) << m;
      }
    quit(*app);
  }

  const auto sound = speech::write_stand_in_model(data_dir, model);
  auto app = start(sound);
  const std::string sound_judged = "voice: dictation model whisper-base is sound";
  EXPECT_TRUE(eventually([&] { return log_text().find(sound_judged) != std::string::npos; })) << log_text();
  key(*app, true);
  EXPECT_TRUE(eventually([&] { return status(*app)["phase"] == "recording"; })) << status(*app);
  key(*app, false);
  EXPECT_TRUE(eventually([&] { return status(*app)["phase"] == "idle"; })) << status(*app);
  quit(*app);
}

// The program itself, killed in the middle of a note, finishes it at its next start.
TEST(VoiceNotesProgram, ANoteInterruptedByAKillIsRecoveredAtTheNextStart) {
  testing::PrivatePulse pulse(48000, 2);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  TempDir home;
  const auto data_dir = home.path() / ".local/share/app.corvessa.desktop";
  const auto model = speech::find_speech_model("whisper-base");
  for (const auto& f : model->files)
    sfs::resize_file(home.write(".local/share/app.corvessa.desktop/models/whisper-base/" + f.name, ""), f.size);
  home.write(".local/share/app.corvessa.desktop/voice_settings.json", R"({"model":"whisper-base"})");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PULSE_SERVER", pulse.server()},
      {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"},
      {"CORVESSA_FAKE_SPEECH", R"({"pieces":[{"text":"hello world"}]})"},
      {"CORVESSA_SPEECH_LIBS", testing::desktop_bin_dir() + "/tests/fakes/speech"}};
  sfs::path dir;
  {
    testing::ScriptedApp app(home.path(), {"--hidden", "--script-shortcuts", "on"}, env);
    ASSERT_EQ(app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+v"}})["ok"], true);
    ASSERT_TRUE(eventually([&] { return app.request({{"op", "tray-text"}})["title"] == "\u25cf REC"; }));
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(data_dir / "voice_recordings", ec)) dir = e.path();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(pulse.write_constant(6.0, 16384));
    // Most of it is enough: what matters is what a kill leaves.
    ASSERT_TRUE(eventually([&] { return sfs::file_size(dir / "audio.pcm", ec) >= 528000; }));
    ::kill(app.pid(), SIGKILL);
    app.wait();
  }
  testing::ScriptedApp again(home.path(), {"--hidden"}, env);
  const Json recovered = {{"title", "Voice note recovered"},
                          {"body", "A recording that was interrupted has been transcribed and saved."}};
  auto shown = [&] {
    auto notes = again.request({{"op", "notifications"}})["notifications"];
    return std::find(notes.begin(), notes.end(), recovered) != notes.end();
  };
  // The start and the side process run under the sanitizers: give them a few rounds.
  bool recovered_shown = false;
  for (int round = 0; round < 3 && !recovered_shown; ++round) recovered_shown = eventually(shown);
  EXPECT_TRUE(recovered_shown);
  auto queue = nlohmann::json::parse(fs::read_file(data_dir / "queue.json").value_or("{}"));
  ASSERT_EQ(queue["items"].size(), 1u) << queue.dump();
  EXPECT_EQ(queue["items"][0]["kind"], "recording");
  EXPECT_EQ(queue["items"][0]["payload"]["recording_id"], dir.filename().string());
  EXPECT_EQ(queue["items"][0]["payload"]["body"]["transcript"], "hello world");
  EXPECT_GE(queue["items"][0]["payload"]["body"]["duration_s"], 5);
  again.request({{"op", "quit"}});
}

}  // namespace
}  // namespace pellakin::desktop
