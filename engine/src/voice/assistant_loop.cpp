#include "engine/src/voice/assistant_loop.hpp"

#include <pthread.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/voice/brain.hpp"
#include "engine/src/voice/brain_engine_ports.hpp"
#include "engine/src/voice/assistant_handles.hpp"
#include "engine/src/voice/thread_channel.hpp"

namespace pellakin::voice {

namespace {

using LoopItem = std::variant<BrainInput, voice::ListenerEvent, voice::SpeakerEvent>;

class AssistantRun final : public core::AssistantTask, public std::enable_shared_from_this<AssistantRun> {
 public:
  AssistantRun(std::weak_ptr<core::Core> core, voice::ChannelSender<LoopItem> inbox)
      : core_(std::move(core)), inbox_(std::move(inbox)) {}
  ~AssistantRun() override {
    send(ShutdownInput{});
    join();
  }

  bool send(BrainInput input) { return inbox_.send(LoopItem(std::move(input))); }

  void agent_event(std::string name, Json payload) override {
    (void)send(EngineEventInput{std::move(name), std::move(payload)});
  }
  bool settings_changed() override { return send(ReloadInput{}) && !ended_.load(); }
  void silence() override { (void)send(SilenceInput{}); }
  void stop_all() override { (void)send(StopAllInput{}); }
  void say(std::string text) override { (void)send(SayInput{std::move(text)}); }
  void stop() override {
    (void)send(ShutdownInput{});
    join();
    if (auto core = core_.lock()) {
      core->assistant.status.with([](auto& status) {
        std::optional<std::string> error = status ? status->last_error : std::nullopt;
        status = core::AssistantStatusSnapshot{0, std::nullopt, "", error};
      });
    }
  }

  void start(voice::ChannelReceiver<LoopItem> receiver, std::unique_ptr<Brain> brain) {
    thread_ = std::thread([this, receiver = std::move(receiver), brain = std::move(brain)]() mutable {
      pthread_setname_np(pthread_self(), "pk-assistant");
      run(receiver, *brain);
      ended_ = true;
    });
  }

 private:
  void join() {
    if (!thread_.joinable()) return;
    // The loop's own thread can let go of the engine state last; it ends by itself then.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  void run(voice::ChannelReceiver<LoopItem>& receiver, Brain& brain) {
    using namespace std::chrono;
    if (!brain.reload()) {
      brain.teardown(!core_.expired());
      return;
    }
    auto next_tick = steady_clock::now();
    while (true) {
      const auto now = steady_clock::now();
      std::optional<LoopItem> item;
      if (now >= next_tick) {
        next_tick = now + milliseconds(250);
        item = LoopItem(BrainInput(TickInput{}));
      } else {
        item = receiver.receive_for(duration_cast<milliseconds>(next_tick - now) + milliseconds(1));
        if (!item) continue;
      }
      if (core_.expired()) break;
      bool go_on = true;
      if (auto* input = std::get_if<BrainInput>(&*item)) {
        go_on = brain.step(std::move(*input));
      } else if (auto* heard = std::get_if<voice::ListenerEvent>(&*item)) {
        brain.on_listener(std::move(*heard));
      } else {
        brain.on_speaker(std::get<voice::SpeakerEvent>(std::move(*item)));
      }
      if (!go_on) break;
    }
    brain.teardown(!core_.expired());
  }

  std::weak_ptr<core::Core> core_;
  voice::ChannelSender<LoopItem> inbox_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::shared_ptr<core::AssistantTask> start_assistant_task(const core::CorePtr& core) {
  auto handles = core->assistant.handles.snapshot();
  if (!handles) return nullptr;
  auto [sender, receiver] = voice::make_channel<LoopItem>();
  auto run = std::make_shared<AssistantRun>(core, sender);

  voice::ChannelSender<voice::ListenerEvent> heard([sender](voice::ListenerEvent e) {
    return sender.send(LoopItem(std::move(e)));
  });
  voice::ChannelSender<voice::SpeakerEvent> spoken([sender](voice::SpeakerEvent e) {
    return sender.send(LoopItem(std::move(e)));
  });
  handles->speaker->subscribe(spoken);

  BrainPorts ports;
  ports.clock = handles->clock;
  ports.speaker = speaker_port(handles->speaker);
  ports.listener = listener_port(handles->microphone, handles->clock, heard);
  ports.hotkey = hotkey_port(handles->hotkey);
  ports.wake = wake_port(handles->wake);
  ports.transcriber = transcriber_port(handles->transcriber);
  ports.engine = core_brain_engine(core);
  ports.send_self = [sender](BrainInput input) { (void)sender.send(LoopItem(std::move(input))); };
  run->start(std::move(receiver), std::make_unique<Brain>(std::move(ports)));
  return run;
}

void stop_assistant_and_agents(core::Core& core, std::string_view source) {
  agent::stop_agent(core, std::nullopt, source);
  if (auto agent = core.assistant.agent.snapshot())
    (void)approvals::expire_approvals(core, approvals::ApprovalFilter::of_agent_outside_workflows(*agent));
  if (auto task = core.assistant.task.snapshot()) task->stop_all();
}

}  // namespace pellakin::voice
