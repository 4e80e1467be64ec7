#include "engine/src/voice/brain_engine_ports.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/approvals/answers.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/computer/computer_summary.hpp"
#include "engine/src/computer/task_screen_context.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/voice/voice_paths.hpp"

namespace pellakin::voice {

namespace {

// The newest message of `role` in the task's own chat written after the task's first message.
std::optional<std::string> message_after_task(sqlite::Database& db, const std::string& agent_id, int64_t task_id,
                                              std::string_view role) {
  auto thread = db.query("SELECT thread_id FROM tasks WHERE id = ?1", task_id);
  if (!thread) return std::nullopt;
  auto has = thread->step();
  if (!has) return std::nullopt;
  std::optional<int64_t> thread_id = *has ? thread->opt_int64(0) : std::nullopt;
  auto content = db.query_value<std::string>(
      "SELECT content FROM messages WHERE agent_id = ?1 AND role = ?2 AND thread_id IS ?3"
      " AND id > COALESCE((SELECT MIN(id) FROM messages WHERE task_id = ?4), 0) ORDER BY id DESC LIMIT 1",
      agent_id, role, thread_id, task_id);
  return content ? *content : std::nullopt;
}

class CoreBrainEngine final : public BrainEngine {
 public:
  explicit CoreBrainEngine(std::weak_ptr<core::Core> core) : core_(std::move(core)) {}

  std::optional<db::Settings> read_settings() override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    auto s = core::load_settings(*core);
    if (!s) return std::nullopt;
    return std::move(*s);
  }
  bool running_work() override {
    auto core = core_.lock();
    if (!core) return false;
    const bool turns = !core->live_turns.with([](const auto& m) { return m.empty(); });
    const bool computer = !core->computer.active_tasks.with([](const auto& m) { return m.empty(); });
    return turns || computer;
  }
  void stop_all_work() override {
    if (auto core = core_.lock()) agent::stop_agent(*core, std::nullopt, "voice");
  }
  void expire_approvals(const std::string& agent_id) override {
    if (auto core = core_.lock())
      (void)approvals::expire_approvals(*core, approvals::ApprovalFilter::of_agent_outside_workflows(agent_id));
  }
  void answer_approval(int64_t id, const std::string& decision, const std::optional<std::string>& answer) override {
    if (auto core = core_.lock()) (void)approvals::answer_approval_row(*core, id, decision, answer, false);
  }
  Result<int64_t> post_request(const std::string& agent_id, const std::string& text) override {
    auto core = core_.lock();
    if (!core) return fail("The engine is shutting down");
    if (auto ok = chat::check_message_target(*core, agent_id, text); !ok) return std::unexpected(ok.error());
    // The screen as the owner spoke, for an agent that may work it.
    const bool on_computer = core->computer.agents.with([&](const auto& agents) { return agents.contains(agent_id); });
    auto screen = on_computer ? computer::read_screen_context(*core, 0) : std::nullopt;
    auto task = chat::store_message_with_task(*core, agent_id, text, std::nullopt, std::nullopt, std::nullopt,
                                              std::string("voice"));
    if (!task) return std::unexpected(task.error());
    if (screen) {
      screen->task_id = task->id;
      computer::note_task_screen_context(*core, std::move(*screen));
    }
    core::locked_set_insert(core->prompt_task_ids, task->id);
    // The owner's spoken request, as a typed one: a goal of the chat gives way to it.
    chat::announce_queued_task(*core, *task);
    return task->id;
  }
  std::optional<std::string> reply_after(const std::string& agent_id, int64_t task_id) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return core->with_db([&](sqlite::Database& db) { return message_after_task(db, agent_id, task_id, "assistant"); });
  }
  std::optional<std::string> system_note_after(const std::string& agent_id, int64_t task_id) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return core->with_db([&](sqlite::Database& db) { return message_after_task(db, agent_id, task_id, "system"); });
  }
  std::optional<std::string> newest_owner_message(const std::string& agent_id) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return core->with_db([&](sqlite::Database& db) -> std::optional<std::string> {
      auto content = db.query_value<std::string>(
          "SELECT content FROM messages WHERE agent_id = ?1 AND role = 'user' AND thread_id IS NULL"
          " ORDER BY id DESC LIMIT 1",
          agent_id);
      return content ? *content : std::nullopt;
    });
  }
  std::optional<std::string> computer_summary(const std::string& agent_id, int64_t task_id) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return computer::summarize_computer_use(*core, agent_id, task_id);
  }
  std::optional<voice::WakeSpec> wake_spec(const db::Settings& settings) override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return wake_spec_for(*core, settings);
  }
  std::filesystem::path run_folder() override {
    auto core = core_.lock();
    return core ? core->data_dir / "run" : std::filesystem::path();
  }
  void publish(const std::string& name, const Json& payload) override {
    if (auto core = core_.lock()) core::emit_event_json(*core, name, payload);
  }
  void store_status(int state, const std::optional<std::string>& detail, const std::string& mic_permission,
                    const std::optional<std::string>& last_error) override {
    auto core = core_.lock();
    if (!core) return;
    core->assistant.status.with([&](auto& status) {
      status = core::AssistantStatusSnapshot{state, detail, mic_permission, last_error};
    });
  }
  void emit_notch(Json frame) override {
    auto core = core_.lock();
    if (!core) return;
    Json payload = Json::object();
    payload["seq"] = core->assistant.notch_seq.fetch_add(1) + 1;
    for (auto& [key, value] : frame.items()) payload[key] = value;
    core->assistant.last_notch.with([&](auto& last) { last = payload; });
    core::emit_event_json(*core, "assistant://notch", payload);
  }
  // This build draws no overlay.
  bool show_overlay() override { return false; }
  void hide_overlay() override {}

 private:
  std::weak_ptr<core::Core> core_;
};

class SpeakerAdapter final : public SpeechPort {
 public:
  explicit SpeakerAdapter(std::shared_ptr<voice::Speaker> speaker) : speaker_(std::move(speaker)) {}
  Result<std::optional<uint64_t>> speak(const std::string& text, const std::optional<std::string>& voice,
                                        uint32_t rate, bool urgent) override {
    return speaker_->queue_speech(text, voice, rate, urgent);
  }
  Result<std::optional<uint64_t>> speak_ack(const std::string& text, const std::optional<std::string>& voice,
                                            uint32_t rate) override {
    return speaker_->speak_ack(text, voice, rate);
  }
  Result<uint64_t> chime(bool urgent) override { return speaker_->chime(urgent); }
  void stop() override { speaker_->stop(); }
  bool busy() override { return speaker_->busy(); }
  void render_acks(std::vector<std::string> phrases, std::optional<std::string> voice, uint32_t rate,
                   std::filesystem::path folder) override {
    speaker_->render_acks(std::move(phrases), std::move(voice), rate, std::move(folder));
  }

 private:
  std::shared_ptr<voice::Speaker> speaker_;
};

class HotkeyAdapter final : public HotkeyPort {
 public:
  explicit HotkeyAdapter(std::shared_ptr<voice::HotkeyService> service) : service_(std::move(service)) {}
  Status register_key(const std::string& key, std::function<void(bool)> callback) override {
    return service_->register_key(key, std::move(callback));
  }
  void unregister() override { service_->unregister(); }
  bool registered() override { return service_->registered(); }

 private:
  std::shared_ptr<voice::HotkeyService> service_;
};

rt::Task<void> run_wake_decode(std::shared_ptr<voice::WakeEngine> engine, voice::MicSamples samples,
                               std::string prompt, std::function<void(Result<std::string>)> done) {
  auto decoding = engine->decode(std::move(samples), std::move(prompt));
  auto result = co_await std::move(decoding);
  if (!result) {
    done(std::unexpected(result.error()));
    co_return;
  }
  done(std::move(result->text));
}

class WakeAdapter final : public WakePort {
 public:
  explicit WakeAdapter(std::shared_ptr<voice::WakeEngine> engine) : engine_(std::move(engine)) {}
  void configure(std::optional<voice::WakeSpec> spec) override { engine_->configure(std::move(spec)); }
  void stop() override { engine_->stop(); }
  std::optional<std::string> kind() override { return engine_->kind(); }
  void tick(int64_t now_ms) override { engine_->tick(now_ms); }
  void decode(voice::MicSamples samples, std::string prompt, std::function<void(Result<std::string>)> done) override {
    rt::spawn(run_wake_decode(engine_, std::move(samples), std::move(prompt), std::move(done)));
  }

 private:
  std::shared_ptr<voice::WakeEngine> engine_;
};

rt::Task<void> run_transcription(std::shared_ptr<voice::Transcriber> transcriber, voice::MicSamples samples,
                                 std::function<void(Result<std::string>)> done) {
  auto running = transcriber->transcribe(std::move(samples));
  auto result = co_await std::move(running);
  done(std::move(result));
}

class TranscriberAdapter final : public TranscriberPort {
 public:
  explicit TranscriberAdapter(std::shared_ptr<voice::Transcriber> transcriber) : transcriber_(std::move(transcriber)) {}
  void transcribe(voice::MicSamples samples, std::function<void(Result<std::string>)> done) override {
    rt::spawn(run_transcription(transcriber_, std::move(samples), std::move(done)));
  }

 private:
  std::shared_ptr<voice::Transcriber> transcriber_;
};

class ListenerAdapter final : public ListenerPort {
 public:
  ListenerAdapter(std::shared_ptr<voice::Microphone> microphone, std::shared_ptr<voice::Clock> clock,
                  voice::ChannelSender<voice::ListenerEvent> events)
      : microphone_(std::move(microphone)), clock_(std::move(clock)), events_(std::move(events)) {}
  void start(bool wake_mode, uint32_t idle_seconds) override {
    slot_.start_listener(voice::ListenerStart{microphone_, clock_, events_, wake_mode, idle_seconds});
  }
  void stop() override { slot_.stop_listener(); }
  void send(voice::ListenerCommand command) override { slot_.send(command); }
  bool running() override { return slot_.running(); }

 private:
  std::shared_ptr<voice::Microphone> microphone_;
  std::shared_ptr<voice::Clock> clock_;
  voice::ChannelSender<voice::ListenerEvent> events_;
  voice::ListenerSlot slot_;
};

}  // namespace

std::optional<voice::WakeSpec> wake_spec_for(core::Core& core, const db::Settings& settings) {
  std::optional<std::filesystem::path> model;
  for (const char* name : {"base", "tiny"}) {
    auto entry = db::find_voice_model(name);
    if (!entry) continue;
    if (auto path = voice::installed_model_path(core.data_dir, **entry)) {
      model = *path;
      break;
    }
  }
  const std::string path = core.child_path.snapshot();
  const std::vector<std::string> extra = {"/opt/homebrew/bin", "/usr/local/bin"};
  auto server = voice::find_voice_program({"whisper-server"}, path, extra);
  auto cli = voice::find_voice_program({"whisper-cli", "whisper-cpp"}, path, extra);
  if (!model || (!server && !cli)) return std::nullopt;
  voice::WakeSpec spec;
  spec.model = *model;
  spec.language =
      db::is_voice_language(settings.voice_language) ? voice::whisper_language(settings.voice_language) : "auto";
  spec.child_path = path;
  spec.run_folder = core.data_dir / "run";
  spec.server = server;
  spec.cli = cli;
  return spec;
}

std::shared_ptr<BrainEngine> core_brain_engine(std::weak_ptr<core::Core> core) {
  return std::make_shared<CoreBrainEngine>(std::move(core));
}
std::shared_ptr<SpeechPort> speaker_port(std::shared_ptr<voice::Speaker> speaker) {
  return std::make_shared<SpeakerAdapter>(std::move(speaker));
}
std::shared_ptr<HotkeyPort> hotkey_port(std::shared_ptr<voice::HotkeyService> service) {
  return std::make_shared<HotkeyAdapter>(std::move(service));
}
std::shared_ptr<WakePort> wake_port(std::shared_ptr<voice::WakeEngine> engine) {
  return std::make_shared<WakeAdapter>(std::move(engine));
}
std::shared_ptr<TranscriberPort> transcriber_port(std::shared_ptr<voice::Transcriber> transcriber) {
  return std::make_shared<TranscriberAdapter>(std::move(transcriber));
}
std::shared_ptr<ListenerPort> listener_port(std::shared_ptr<voice::Microphone> microphone,
                                            std::shared_ptr<voice::Clock> clock,
                                            voice::ChannelSender<voice::ListenerEvent> events) {
  return std::make_shared<ListenerAdapter>(std::move(microphone), std::move(clock), std::move(events));
}

}  // namespace pellakin::voice
