#pragma once
// The brain's ports on the real engine: its state, database, events and the voice handles.
#include <memory>

#include "engine/src/voice/brain_ports.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/voice/assistant_handles.hpp"
#include "engine/src/voice/microphone_listener.hpp"

namespace pellakin::voice {

std::shared_ptr<BrainEngine> core_brain_engine(std::weak_ptr<core::Core> core);
std::shared_ptr<SpeechPort> speaker_port(std::shared_ptr<voice::Speaker> speaker);
std::shared_ptr<HotkeyPort> hotkey_port(std::shared_ptr<voice::HotkeyService> service);
std::shared_ptr<WakePort> wake_port(std::shared_ptr<voice::WakeEngine> engine);
std::shared_ptr<TranscriberPort> transcriber_port(std::shared_ptr<voice::Transcriber> transcriber);
std::shared_ptr<ListenerPort> listener_port(std::shared_ptr<voice::Microphone> microphone,
                                            std::shared_ptr<voice::Clock> clock,
                                            voice::ChannelSender<voice::ListenerEvent> events);

// The wake check's configuration: the first present model of "base" and "tiny", whisper-server
// and whisper-cli (or whisper-cpp) on the child search path or the usual folders; none without
// a model or tools.
std::optional<voice::WakeSpec> wake_spec_for(core::Core& core, const db::Settings& settings);

}  // namespace pellakin::voice
