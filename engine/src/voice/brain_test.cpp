// The brain on scripted ports and a test clock: what it queues, says, asks and hands over.
#include "engine/src/voice/brain.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

namespace pellakin::voice {
namespace {

using voice::ListenerCommand;

struct TestClock : voice::Clock {
  int64_t now = 1'000'000;
  int64_t now_ms() override { return now; }
};

struct Said {
  std::string text;
  bool urgent;
  uint64_t id;
};

struct ScriptedSpeaker : SpeechPort {
  std::vector<Said> said;
  uint64_t next = 0;
  int stops = 0;
  bool is_busy = false;
  Result<std::optional<uint64_t>> speak(const std::string& text, const std::optional<std::string>&, uint32_t,
                                        bool urgent) override {
    said.push_back({text, urgent, ++next});
    return std::optional<uint64_t>(next);
  }
  Result<std::optional<uint64_t>> speak_ack(const std::string& text, const std::optional<std::string>& voice,
                                            uint32_t rate) override {
    return speak(text, voice, rate, true);
  }
  Result<uint64_t> chime(bool) override { return ++next; }
  void stop() override { ++stops; }
  bool busy() override { return is_busy; }
  void render_acks(std::vector<std::string>, std::optional<std::string>, uint32_t, std::filesystem::path) override {}
};

struct ScriptedListener : ListenerPort {
  std::vector<ListenerCommand> commands;
  int starts = 0;
  bool is_running = false;
  void start(bool, uint32_t) override {
    ++starts;
    is_running = true;
  }
  void stop() override { is_running = false; }
  void send(ListenerCommand c) override { commands.push_back(c); }
  bool running() override { return is_running; }
  bool sent(ListenerCommand c) const { return std::find(commands.begin(), commands.end(), c) != commands.end(); }
};

struct NoHotkey : HotkeyPort {
  Status register_key(const std::string&, std::function<void(bool)>) override {
    return fail("The hotkey service is not available");
  }
  void unregister() override {}
  bool registered() override { return false; }
};

struct ScriptedWake : WakePort {
  std::optional<std::string> kind_name;
  std::vector<std::string> prompts;
  std::vector<std::function<void(Result<std::string>)>> pending;
  void configure(std::optional<voice::WakeSpec>) override {}
  void stop() override {}
  std::optional<std::string> kind() override { return kind_name; }
  void tick(int64_t) override {}
  void decode(voice::MicSamples, std::string prompt, std::function<void(Result<std::string>)> done) override {
    prompts.push_back(std::move(prompt));
    pending.push_back(std::move(done));
  }
};

struct ScriptedTranscriber : TranscriberPort {
  std::vector<size_t> lengths;
  std::vector<std::function<void(Result<std::string>)>> pending;
  void transcribe(voice::MicSamples samples, std::function<void(Result<std::string>)> done) override {
    lengths.push_back(samples.size());
    pending.push_back(std::move(done));
  }
};

struct ScriptedEngine : BrainEngine {
  db::Settings settings;
  std::vector<std::string> requests;
  std::vector<std::tuple<int64_t, std::string, std::optional<std::string>>> answers;
  int stops = 0, expiries = 0;
  std::optional<std::string> reply, owner_message;
  std::vector<std::pair<std::string, Json>> events;
  std::optional<db::Settings> read_settings() override { return settings; }
  bool running_work() override { return false; }
  void stop_all_work() override { ++stops; }
  void expire_approvals(const std::string&) override { ++expiries; }
  void answer_approval(int64_t id, const std::string& d, const std::optional<std::string>& a) override {
    answers.emplace_back(id, d, a);
  }
  Result<int64_t> post_request(const std::string&, const std::string& text) override {
    requests.push_back(text);
    return static_cast<int64_t>(100 + requests.size());
  }
  std::optional<std::string> reply_after(const std::string&, int64_t) override { return reply; }
  std::optional<std::string> system_note_after(const std::string&, int64_t) override { return std::nullopt; }
  std::optional<std::string> newest_owner_message(const std::string&) override { return owner_message; }
  std::optional<std::string> computer_summary(const std::string&, int64_t) override { return std::nullopt; }
  std::optional<voice::WakeSpec> wake_spec(const db::Settings&) override { return std::nullopt; }
  std::filesystem::path run_folder() override { return "/nonexistent"; }
  void publish(const std::string& name, const Json& payload) override { events.emplace_back(name, payload); }
  void store_status(int, const std::optional<std::string>&, const std::string&, const std::optional<std::string>&) override {}
  void emit_notch(Json frame) override { events.emplace_back("assistant://notch", std::move(frame)); }
  bool show_overlay() override { return false; }
  void hide_overlay() override {}
};

struct BrainFixture : ::testing::Test {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<ScriptedSpeaker> speaker = std::make_shared<ScriptedSpeaker>();
  std::shared_ptr<ScriptedListener> listener = std::make_shared<ScriptedListener>();
  std::shared_ptr<ScriptedWake> wake = std::make_shared<ScriptedWake>();
  std::shared_ptr<ScriptedTranscriber> transcriber = std::make_shared<ScriptedTranscriber>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::deque<BrainInput> inbox;
  std::unique_ptr<Brain> brain;

  void SetUp() override {
    engine->settings.assistant_enabled = true;
    engine->settings.assistant_agent_id = "a1";
    engine->settings.assistant_wake = {"Jarvis"};
    engine->settings.assistant_ack = "none";
    engine->settings.voice_language = "en";
    BrainPorts ports{clock, speaker, listener, std::make_shared<NoHotkey>(), wake, transcriber, engine,
                     [this](BrainInput in) { inbox.push_back(std::move(in)); }};
    brain = std::make_unique<Brain>(std::move(ports));
  }
  void start() { ASSERT_TRUE(brain->reload()); }
  void pump() {
    while (!inbox.empty()) {
      auto in = std::move(inbox.front());
      inbox.pop_front();
      brain->step(std::move(in));
    }
  }
  // Answers the oldest waiting transcription and lets the brain act on it.
  void transcribed(const std::string& text) {
    ASSERT_FALSE(transcriber->pending.empty());
    auto done = std::move(transcriber->pending.front());
    transcriber->pending.erase(transcriber->pending.begin());
    done(text);
    pump();
  }
  void utterance(int64_t ms, bool push_to_talk, uint64_t id = 1) {
    voice::UtteranceEvent u;
    u.samples.assign(static_cast<size_t>(ms * 16), 1);
    u.id = id;
    u.length_ms = ms;
    u.push_to_talk = push_to_talk;
    brain->on_listener(u);
  }
  void hear(const std::string& text) {
    utterance(1000, true);
    transcribed(text);
  }
  void task_event(int64_t id, const std::string& status, const std::string& source = "voice") {
    brain->step(EngineEventInput{"agent://task", Json{{"agentId", "a1"}, {"id", id}, {"status", status}, {"source", source}}});
  }
  void approval(int64_t id, const std::string& kind, const std::string& title) {
    brain->step(EngineEventInput{"agent://approval", Json{{"agentId", "a1"}, {"id", id}, {"kind", kind},
                                                          {"status", "pending"}, {"title", title}}});
  }
  void finish_last_clip() {
    brain->on_speaker(voice::SpeakerFinished{speaker->said.back().id});
    brain->on_speaker(voice::SpeakerIdle{});
  }
  void tick_at(int64_t t) {
    clock->now = t;
    brain->step(TickInput{});
    pump();
  }
};

TEST_F(BrainFixture, PushToTalkClipsUnder300MsAreDroppedAndTheRestBecomeVoiceRequests) {
  start();
  utterance(299, true);
  EXPECT_TRUE(transcriber->pending.empty());
  utterance(300, true);
  ASSERT_EQ(transcriber->lengths, std::vector<size_t>{4800});
  transcribed("Jarvis, what time is it");
  EXPECT_EQ(engine->requests, std::vector<std::string>{"what time is it"});
  EXPECT_EQ(brain->state().voice_tasks, std::set<int64_t>{101});
  // The hotkey placeholder's refusal is the last error; the assistant keeps running.
  EXPECT_EQ(brain->state().last_error, "The hotkey service is not available");
}

TEST_F(BrainFixture, ADoubleTapWithin400MsLatchesTheCapture) {
  start();
  brain->step(HotkeyInput{false});
  clock->now += 299;
  brain->step(HotkeyInput{true});  // a tap
  clock->now += 400;
  brain->step(HotkeyInput{false});
  EXPECT_EQ(brain->state().capture_mode, 2);
  clock->now += 1000;
  brain->step(HotkeyInput{true});  // latched: the release goes on capturing
  EXPECT_TRUE(brain->state().capturing);
  brain->step(HotkeyInput{false});  // ends it
  EXPECT_FALSE(brain->state().capturing);
  brain->step(HotkeyInput{true});
  EXPECT_EQ(std::count(listener->commands.begin(), listener->commands.end(), ListenerCommand::EndCapture), 2);

  clock->now += 5000;
  brain->step(HotkeyInput{false});
  clock->now += 299;
  brain->step(HotkeyInput{true});
  clock->now += 401;
  brain->step(HotkeyInput{false});
  EXPECT_EQ(brain->state().capture_mode, 1);  // 401 ms is too late for a double tap
}

TEST_F(BrainFixture, ARepliedQuestionOpensTheFollowUpWindowWhenItsClipEnds) {
  engine->settings.assistant_follow_s = 8;
  start();
  hear("what should we do");
  engine->reply = "**Shall I** deploy it?\")";
  task_event(101, "running");
  task_event(101, "done");
  ASSERT_EQ(speaker->said.size(), 1u);
  EXPECT_EQ(speaker->said[0].text, "Shall I deploy it?\")");
  const int64_t t = clock->now = 2'000'000;
  finish_last_clip();
  EXPECT_EQ(brain->state().follow_soft_end, t + 8400);
  EXPECT_EQ(brain->state().follow_hard_end, t + 30400);
}

TEST_F(BrainFixture, FollowUpTextsAreGatheredIntoOneTask) {
  engine->settings.assistant_follow_s = 8;
  start();
  utterance(1000, false, 6);  // hands-free, no wake check here: the first 3 s are transcribed
  transcribed("Jarvis");        // the name alone: with ack "none" the window opens at once
  ASSERT_GT(brain->state().follow_soft_end, clock->now);
  const int64_t t = clock->now;
  utterance(800, false, 7);
  utterance(700, false, 8);
  ASSERT_EQ(transcriber->pending.size(), 1u);  // one at a time
  transcribed("send it");
  clock->now = t + 500;
  transcribed("to Anna");
  EXPECT_TRUE(engine->requests.empty());
  EXPECT_EQ(brain->state().follow_soft_end, t + 1700);
  tick_at(t + 1699);
  EXPECT_TRUE(engine->requests.empty());
  tick_at(t + 1700);
  EXPECT_EQ(engine->requests, std::vector<std::string>{"send it to Anna"});
}

TEST_F(BrainFixture, WhileSpeakingOnlyAStopPhraseIsHeardAndEchoesAreIgnored) {
  start();
  hear("hello there friend");
  engine->reply = "The build passed and the tests are green";
  task_event(101, "done");
  ASSERT_TRUE(brain->state().speaking);
  hear("what time is it");
  EXPECT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(engine->stops, 0);
  const uint64_t generation = brain->state().generation;
  hear("please stop");
  EXPECT_EQ(engine->stops, 1);
  EXPECT_EQ(engine->expiries, 1);
  EXPECT_EQ(brain->state().generation, generation + 1);
  EXPECT_GE(speaker->stops, 1);

  // The assistant's own words picked up within 30 s are no request; later they are.
  engine->reply = "The build passed and the tests are green";
  task_event(102, "done");
  const int64_t spoken_at = clock->now;
  finish_last_clip();
  clock->now = spoken_at + 10'000;
  tick_at(clock->now);  // the mute tail ends
  hear("the tests are green");
  EXPECT_EQ(engine->requests.size(), 1u);
  clock->now = spoken_at + 31'000;
  hear("the tests are green");
  EXPECT_EQ(engine->requests.back(), "the tests are green");
}

TEST_F(BrainFixture, AnUnansweredApprovalIsDeniedAfter20Seconds) {
  start();
  approval(5, "tool", "Run \"ls\" in `src`.");
  ASSERT_EQ(speaker->said.size(), 1u);
  EXPECT_EQ(speaker->said[0].text, "Allow: Run ls in src? Say yes or no.");
  EXPECT_TRUE(speaker->said[0].urgent);
  const int64_t t = clock->now;
  finish_last_clip();
  EXPECT_EQ(brain->state().approvals.at(5).answer_until, t + 20000);
  tick_at(t + 20000);
  EXPECT_TRUE(engine->answers.empty());
  tick_at(t + 20001);
  ASSERT_EQ(engine->answers.size(), 1u);
  EXPECT_EQ(engine->answers[0], std::make_tuple(int64_t{5}, std::string("deny"), std::optional<std::string>()));
  EXPECT_EQ(speaker->said.back().text, "No answer, so I said no.");
  EXPECT_TRUE(brain->state().approvals.empty());
}

TEST_F(BrainFixture, ADangerousActionNeedsTheWordConfirm) {
  start();
  approval(6, "computer_danger", "Delete the folder");
  EXPECT_EQ(speaker->said.back().text, "Delete the folder. This is risky. Say confirm to allow, or no.");
  finish_last_clip();
  tick_at(clock->now + 500);
  utterance(1000, false, 3);  // hands-free in the answer window
  transcribed("yes");
  EXPECT_EQ(speaker->said.back().text, "Say confirm to allow.");
  finish_last_clip();
  tick_at(clock->now + 500);
  utterance(1000, false, 4);
  transcribed("yes");
  EXPECT_EQ(speaker->said.back().text, "Say confirm to allow.");
  EXPECT_EQ(std::count_if(speaker->said.begin(), speaker->said.end(),
                          [](const Said& s) { return s.text == "Say confirm to allow."; }),
            1);
  utterance(1000, false, 5);
  transcribed("oui confirme");
  ASSERT_EQ(engine->answers.size(), 1u);
  EXPECT_EQ(engine->answers[0], std::make_tuple(int64_t{6}, std::string("allow"), std::optional<std::string>("confirm")));
}

TEST_F(BrainFixture, FrenchApprovalsAreAskedAndRefusedInFrench) {
  start();
  engine->owner_message = "ouvre le dossier et lis la note";
  approval(8, "tool", "Lire la note.");
  EXPECT_EQ(speaker->said.back().text, "Autoriser : Lire la note ? Dis oui ou non.");
  const int64_t t = clock->now;
  finish_last_clip();
  tick_at(t + 20001);
  EXPECT_EQ(speaker->said.back().text, "Pas de réponse, j'ai refusé.");

  approval(9, "computer_danger", "Effacer");
  brain->step(EngineEventInput{"agent://approval", Json{{"agentId", "a1"}, {"id", 9}, {"kind", "computer_danger"},
                                                        {"status", "denied"}, {"title", "Effacer"}}});
  EXPECT_EQ(speaker->said.back().text, "D'accord, je ne l'ai pas fait.");
}

TEST_F(BrainFixture, AWakeNameFoundByTheWakeCheckHandsOverTheRestOfTheUtterance) {
  engine->settings.assistant_listen_mode = "wake";
  wake->kind_name = "server";
  start();
  voice::WakeChunkEvent chunk;
  chunk.samples.assign(16000, 1);
  chunk.id = 4;
  chunk.offset = 8000;
  chunk.voiced_ms = 900;
  chunk.last = true;
  brain->on_listener(chunk);
  ASSERT_EQ(wake->prompts, std::vector<std::string>{"Jarvis: wake names."});
  // The utterance ends while its check runs: it waits for the answer.
  voice::UtteranceEvent u;
  u.samples.assign(40000, 1);
  u.id = 4;
  u.length_ms = 2500;
  brain->on_listener(u);
  EXPECT_TRUE(transcriber->pending.empty());
  wake->pending[0](std::string("Jarvis, what time is it"));
  pump();
  ASSERT_EQ(transcriber->lengths, std::vector<size_t>{32000});  // from the chunk's offset on
  transcribed("Jarvis, what time is it");
  EXPECT_EQ(engine->requests, std::vector<std::string>{"what time is it"});

  // A decoder that gives back its own prompt wakes nothing.
  chunk.id = 5;
  brain->on_listener(chunk);
  wake->pending[1](std::string("Jarvis: wake names."));
  pump();
  u.id = 5;
  brain->on_listener(u);
  EXPECT_EQ(transcriber->lengths.size(), 1u);
}

TEST_F(BrainFixture, OverlayFramesShowTheThoughtTheStopAndOnlyChanges) {
  start();
  hear("build the thing");
  task_event(101, "running");
  std::string streamed;
  for (int i = 0; i < 100; ++i) streamed += "abc" + std::to_string(i % 10) + " ";
  brain->step(EngineEventInput{"agent://delta", Json{{"agentId", "a1"}, {"text", streamed}}});
  auto frames = [&] {
    std::vector<Json> out;
    for (const auto& [name, payload] : engine->events)
      if (name == "assistant://notch") out.push_back(payload);
    return out;
  };
  ASSERT_FALSE(frames().empty());
  const Json thinking = frames().back();
  EXPECT_EQ(thinking["phase"], "thinking");
  const std::string thought = thinking["thought"].get<std::string>();
  const std::string folded = streamed.substr(0, streamed.size() - 1);
  EXPECT_EQ(thought, "\u2026" + folded.substr(folded.size() - 159));
  const size_t sent = frames().size();
  brain->refresh_view();
  EXPECT_EQ(frames().size(), sent);  // the same frame is not sent twice

  brain->step(StopAllInput{});
  EXPECT_EQ(frames().back()["phase"], "error");
  EXPECT_EQ(frames().back()["step"], "Stopped");
  EXPECT_EQ(frames().back()["holdMs"], 2000);
  tick_at(clock->now + 2000);
  EXPECT_NE(frames().back()["step"], "Stopped");
}

TEST_F(BrainFixture, AStopHeardWithoutTheNameWhileIdleIsIgnoredAndADisabledAssistantEndsItself) {
  start();
  utterance(1000, false, 9);  // hands-free, no wake name: answers only
  transcribed("stop");
  EXPECT_EQ(engine->stops, 0);
  hear("Jarvis stop");  // addressed: it stops everything
  EXPECT_EQ(engine->stops, 1);

  engine->settings.assistant_enabled = false;
  const int64_t t = clock->now;
  brain->step(TickInput{});
  EXPECT_TRUE(inbox.empty());
  clock->now = t + 20000;
  brain->step(TickInput{});
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ShutdownInput>(inbox.front()));
  EXPECT_FALSE(brain->step(ShutdownInput{}));
}

TEST_F(BrainFixture, StateEventsFollowTheListenerAndAreSentOnChangeOnly) {
  start();
  brain->on_listener(voice::ListeningEvent{});
  brain->on_listener(voice::MicErrorEvent{{1, "No microphone: this is a server-only build"}});
  brain->refresh_view();
  std::vector<std::string> states;
  for (const auto& [name, payload] : engine->events) {
    if (name == "assistant://state") states.push_back(payload["state"].get<std::string>());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"idle", "listening", "error"}));
  EXPECT_EQ(brain->state().last_state_sent->second, "No microphone: this is a server-only build");
}

}  // namespace
}  // namespace pellakin::voice
