#include "engine/src/voice/brain.hpp"

#include <algorithm>

#include "base/core/random.hpp"
#include "engine/src/voice/reply_speech.hpp"

namespace pellakin::voice {

using voice::ListenerCommand;

std::optional<AssistantConfig> assistant_config_from(const db::Settings& settings) {
  if (!settings.assistant_enabled || !settings.assistant_agent_id) return std::nullopt;
  AssistantConfig c;
  c.agent_id = *settings.assistant_agent_id;
  for (const auto& name : settings.assistant_wake) {
    std::string joined;
    size_t pos = 0;
    while (pos <= name.size()) {
      size_t end = name.find(' ', pos);
      std::string_view part = std::string_view(name).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!part.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += part;
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    c.wake_names.push_back(std::move(joined));
  }
  c.hotkey = settings.assistant_hotkey;
  c.voice = settings.assistant_voice;
  c.ack = settings.assistant_ack;
  c.speak_rate = static_cast<int32_t>(std::clamp<int64_t>(settings.assistant_speak_rate, INT32_MIN, INT32_MAX));
  c.idle_unload_s = static_cast<int32_t>(std::clamp<int64_t>(settings.assistant_idle_unload_s, 0, INT32_MAX));
  c.follow_s = static_cast<int32_t>(std::clamp<int64_t>(settings.assistant_follow_s, 0, INT32_MAX));
  c.speak = settings.assistant_speak;
  c.speak_typed = settings.assistant_speak_typed;
  c.notch = settings.assistant_notch;
  c.listen_mode = settings.assistant_listen_mode == "wake" ? 1 : settings.assistant_listen_mode == "both" ? 2 : 0;
  return c;
}

void Brain::send_listener(ListenerCommand command) {
  if (ports_.listener) ports_.listener->send(command);
}

bool Brain::answer_window_open(int64_t t) const {
  return std::any_of(s_.approvals.begin(), s_.approvals.end(),
                     [&](const auto& a) { return a.second.answer_until && *a.second.answer_until >= t; });
}

void Brain::open_follow_window(int64_t t) {
  const int64_t follow = s_.config ? int64_t{s_.config->follow_s} * 1000 : 0;
  s_.follow_soft_end = t + follow + 400;
  s_.follow_hard_end = t + std::max<int64_t>(follow, 25000) + 5400;
}

bool Brain::step(BrainInput input) {
  bool go_on = true;
  std::visit(
      [&](auto&& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, EngineEventInput>) on_engine_event(in.name, in.payload);
        else if constexpr (std::is_same_v<T, HotkeyInput>) on_hotkey(in.released);
        else if constexpr (std::is_same_v<T, TranscribedInput>) on_transcribed(std::move(in));
        else if constexpr (std::is_same_v<T, WakeDecodedInput>) on_wake_decoded(std::move(in));
        else if constexpr (std::is_same_v<T, ReloadInput>) go_on = reload();
        else if constexpr (std::is_same_v<T, StopAllInput>) stop_everything();
        else if constexpr (std::is_same_v<T, SilenceInput>) silence_assistant();
        else if constexpr (std::is_same_v<T, SayInput>) (void)say_text(in.text, true, std::nullopt, false);
        else if constexpr (std::is_same_v<T, ShutdownInput>) go_on = false;
        else if constexpr (std::is_same_v<T, TickInput>) on_tick();
      },
      input);
  if (!go_on) return false;
  run_workers();
  refresh_view();
  return true;
}

void Brain::on_listener(voice::ListenerEvent event) {
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, voice::ListeningEvent>) {
          s_.listening = true;
          s_.paused = false;
          s_.listener_error.reset();
        } else if constexpr (std::is_same_v<T, voice::MicGrantedEvent>) {
          s_.mic_permission = "granted";
        } else if constexpr (std::is_same_v<T, voice::MicErrorEvent>) {
          s_.listener_error = ev.failure.text;
          if (ev.failure.kind == 0) s_.mic_permission = "denied";
        } else if constexpr (std::is_same_v<T, voice::PausedEvent>) {
          s_.listening = false;
          s_.paused = true;
          s_.voice_active = false;
        } else if constexpr (std::is_same_v<T, voice::VoiceActivityEvent>) {
          s_.voice_active = ev.speaking;
          const int64_t t = now();
          if (ev.speaking && follow_open(t)) s_.follow_soft_end = s_.follow_hard_end;
        } else if constexpr (std::is_same_v<T, voice::UtteranceEvent>) {
          route_utterance(std::move(ev));
        } else if constexpr (std::is_same_v<T, voice::WakeChunkEvent>) {
          on_wake_chunk(std::move(ev));
        }
      },
      event);
  run_workers();
  refresh_view();
}

void Brain::route_utterance(voice::UtteranceEvent utterance) {
  const int64_t t = now();
  TranscriptionJob job{.samples = {}, .generation = s_.generation, .push_to_talk = utterance.push_to_talk,
                       .wake_confirmed = true, .mode = 0};
  if (utterance.push_to_talk) {
    if (utterance.length_ms < 300) return;
    job.mode = 1;
  } else if (answer_window_open(t)) {
    job.mode = 3;
  } else if (follow_open(t)) {
    s_.follow_soft_end = std::min(s_.follow_hard_end, t + 1200);
    ++s_.follow_clips;
    job.mode = 2;
  } else {
    decide_utterance(std::move(utterance));
    return;
  }
  job.samples = std::move(utterance.samples);
  queue_transcription(std::move(job));
}

void Brain::on_wake_chunk(voice::WakeChunkEvent chunk) {
  const int64_t t = now();
  if (!ports_.wake || !ports_.wake->kind()) return;
  if (answer_window_open(t) || follow_open(t) || s_.follow_clip || s_.gathered) return;
  auto& record = s_.records[chunk.id];
  if (record.wake_found || record.no_wake) return;
  ++record.checks;
  if (s_.wake_jobs.size() >= 2) {
    const uint64_t dropped = s_.wake_jobs.front().chunk.id;
    s_.wake_jobs.pop_front();
    apply_wake_decision(dropped, 0, 0);
  }
  s_.wake_jobs.push_back(WakeJob{std::move(chunk), s_.generation, t});
  while (s_.records.size() > 32) s_.records.erase(s_.records.begin());
}

void Brain::apply_wake_decision(uint64_t utterance, int code, size_t offset) {
  auto it = s_.records.find(utterance);
  if (it == s_.records.end()) return;
  auto& record = it->second;
  if (code == 1) record.no_wake = true;
  if (code == 2) {
    record.wake_found = true;
    record.wake_offset = offset;
  }
  if (code == 3) record.decode_failed = true;
  record.checks = std::max(0, record.checks - 1);
  if (record.parked) {
    auto parked = std::move(*record.parked);
    record.parked.reset();
    decide_utterance(std::move(parked));
  }
}

void Brain::decide_utterance(voice::UtteranceEvent utterance) {
  auto it = s_.records.find(utterance.id);
  TranscriptionJob job{.samples = {}, .generation = s_.generation, .push_to_talk = false, .wake_confirmed = false,
                       .mode = 0};
  if (it == s_.records.end()) {
    job.samples = std::move(utterance.samples);
    queue_transcription(std::move(job));
    return;
  }
  auto& record = it->second;
  if (!record.wake_found && !record.no_wake && record.checks > 0) {
    record.parked = std::move(utterance);
    return;
  }
  const UtteranceRecord decided = std::move(record);
  s_.records.erase(it);
  if (decided.wake_found) {
    const size_t from = std::min(decided.wake_offset, utterance.samples.size());
    job.samples.assign(utterance.samples.begin() + static_cast<std::ptrdiff_t>(from), utterance.samples.end());
    job.wake_confirmed = true;
    queue_transcription(std::move(job));
  } else if (decided.decode_failed && !decided.no_wake) {
    job.samples = std::move(utterance.samples);
    queue_transcription(std::move(job));
  }
}

void Brain::queue_transcription(TranscriptionJob job, bool front) {
  if (front) {
    s_.transcriptions.push_front(std::move(job));
    return;
  }
  if (s_.transcriptions.size() >= 3) {
    auto victim = std::find_if(s_.transcriptions.begin(), s_.transcriptions.end(),
                               [](const TranscriptionJob& j) { return !j.push_to_talk; });
    if (victim != s_.transcriptions.end()) {
      if (victim->mode == 2 && victim->wake_confirmed) s_.follow_clips = std::max(0, s_.follow_clips - 1);
      s_.transcriptions.erase(victim);
    }
  }
  s_.transcriptions.push_back(std::move(job));
}

void Brain::run_workers() {
  if (!s_.transcribing && !s_.transcriptions.empty() && ports_.transcriber) {
    TranscriptionJob job = std::move(s_.transcriptions.front());
    s_.transcriptions.pop_front();
    s_.transcribing = true;
    voice::MicSamples clip = job.samples;
    if (!job.wake_confirmed && clip.size() > 48000) clip.resize(48000);
    auto send = ports_.send_self;
    auto shared_job = std::make_shared<TranscriptionJob>(std::move(job));
    ports_.transcriber->transcribe(std::move(clip), [send, shared_job](Result<std::string> result) {
      if (send) send(TranscribedInput{std::move(*shared_job), std::move(result)});
    });
  }
  if (!s_.wake_checking && !s_.wake_jobs.empty() && ports_.wake) {
    WakeJob job = std::move(s_.wake_jobs.front());
    s_.wake_jobs.pop_front();
    s_.wake_checking = true;
    voice::MicSamples clip = job.chunk.samples;
    auto send = ports_.send_self;
    auto shared_job = std::make_shared<WakeJob>(std::move(job));
    ports_.wake->decode(std::move(clip), s_.wake_prompt, [send, shared_job](Result<std::string> result) {
      if (send) send(WakeDecodedInput{std::move(*shared_job), std::move(result)});
    });
  }
}

void Brain::on_speaker(voice::SpeakerEvent event) {
  const int64_t t = now();
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, voice::SpeakerStarted>) {
          if (auto it = s_.clip_texts.find(ev.id); it != s_.clip_texts.end()) s_.spoken_text = it->second;
          if (!s_.speaking) {
            s_.speaking = true;
            send_listener(ListenerCommand::Mute);
          }
          s_.mute_tail_until.reset();
        } else if constexpr (std::is_same_v<T, voice::SpeakerFinished> || std::is_same_v<T, voice::SpeakerFailed>) {
          s_.clip_texts.erase(ev.id);
          if (s_.follow_clip == ev.id) {
            s_.follow_clip.reset();
            open_follow_window(t);
          }
          if (auto link = s_.clip_approvals.find(ev.id); link != s_.clip_approvals.end()) {
            const int64_t approval = link->second;
            s_.clip_approvals.erase(link);
            if constexpr (std::is_same_v<T, voice::SpeakerFinished>) {
              if (auto a = s_.approvals.find(approval); a != s_.approvals.end()) a->second.answer_until = t + 20000;
            }
          }
          if constexpr (std::is_same_v<T, voice::SpeakerFailed>) s_.last_error = "Speech failed";
        } else if constexpr (std::is_same_v<T, voice::SpeakerIdle>) {
          if (s_.speaking) {
            s_.speaking = false;
            s_.mute_tail_until = t + 400;
          }
          s_.spoken_text.reset();
          s_.clip_texts.clear();
        }
      },
      event);
  refresh_view();
}

void Brain::on_hotkey(bool released) {
  const int64_t t = now();
  if (!released) {
    if (s_.key_down) return;
    s_.key_down = true;
    s_.press_ms = t;
    if (s_.capture_mode == 2) {
      s_.ignore_release = true;
      s_.capture_mode = 0;
      send_listener(ListenerCommand::EndCapture);
      s_.capturing = false;
      return;
    }
    const bool double_tap = s_.last_tap_ms && t - *s_.last_tap_ms < 401;
    s_.last_tap_ms.reset();
    s_.capture_mode = double_tap ? 2 : 1;
    if (s_.speaking || (ports_.speaker && ports_.speaker->busy())) {
      if (ports_.speaker) ports_.speaker->stop();
      s_.speaking = false;
      s_.mute_tail_until.reset();
      s_.spoken_text.reset();
      s_.follow_clip.reset();
      send_listener(ListenerCommand::BargeIn);
    }
    if (ports_.listener && !ports_.listener->running() && s_.listener_started_with) {
      const auto [mode, idle] = *s_.listener_started_with;
      ports_.listener->start(mode != 0, mode == 0 ? static_cast<uint32_t>(idle) : 0);
    }
    for (auto& [id, a] : s_.approvals) {
      if (!a.answer_until || *a.answer_until < t) a.answer_until = t + 20000;
    }
    send_listener(ListenerCommand::StartCapture);
    s_.capturing = true;
    return;
  }
  s_.key_down = false;
  if (s_.ignore_release) {
    s_.ignore_release = false;
    return;
  }
  if (s_.capture_mode != 1) return;
  s_.capture_mode = 0;
  if (t - s_.press_ms <= 299) s_.last_tap_ms = t;
  send_listener(ListenerCommand::EndCapture);
  s_.capturing = false;
}

void Brain::on_tick() {
  const int64_t t = now();
  if (ports_.wake) ports_.wake->tick(t);
  if (s_.mute_tail_until && t >= *s_.mute_tail_until) {
    s_.mute_tail_until.reset();
    send_listener(ListenerCommand::ResumeAfterSpeech);
  }
  if (s_.capture_mode != 0 && t - s_.press_ms > 59999) {
    s_.capture_mode = 0;
    s_.ignore_release = s_.key_down;
    s_.capturing = false;
    send_listener(ListenerCommand::EndCapture);
  }
  if (!s_.gathered) {
    if (s_.follow_soft_end != 0 && t >= s_.follow_soft_end) s_.follow_soft_end = 0;
  } else if (t >= s_.follow_hard_end || (t >= s_.follow_soft_end && !s_.voice_active && s_.follow_clips == 0)) {
    s_.follow_hard_end = 0;
    flush_follow_up();
  }
  std::vector<std::pair<int64_t, int>> expired;
  for (const auto& [id, a] : s_.approvals) {
    if (a.answer_until && *a.answer_until < t) expired.emplace_back(id, a.kind);
  }
  for (const auto& [id, kind] : expired)
    act_on_confirmation(id, kind == 2 ? ConfirmOutcome(ConfirmCode::Forget) : ConfirmOutcome(ConfirmCode::TimedOut));
  if (t - s_.last_config_check_ms >= 20000) {
    s_.last_config_check_ms = t;
    auto settings = ports_.engine->read_settings();
    if (!settings || !assistant_config_from(*settings)) {
      if (ports_.send_self) ports_.send_self(ShutdownInput{});
    }
  }
}

bool Brain::reload() {
  auto settings = ports_.engine->read_settings();
  if (!settings) return false;
  auto config = assistant_config_from(*settings);
  if (!config) return false;
  const int64_t t = now();
  // The key.
  std::optional<std::string> wanted;
  if (config->listen_mode != 1 && !config->hotkey.empty()) wanted = config->hotkey;
  if (wanted != s_.registered_key && ports_.hotkey) {
    if (s_.registered_key) ports_.hotkey->unregister();
    s_.registered_key.reset();
    if (wanted) {
      auto send = ports_.send_self;
      Status done = ports_.hotkey->register_key(*wanted, [send](bool released) {
        if (send) send(HotkeyInput{released});
      });
      if (done) {
        s_.registered_key = wanted;
        s_.last_error.reset();
      } else {
        s_.last_error = done.error();
      }
    }
  }
  // The listener.
  const int32_t idle = config->listen_mode == 0 ? config->idle_unload_s : 0;
  const std::pair<int, int32_t> wanted_listener{config->listen_mode, config->idle_unload_s};
  if (ports_.listener && s_.listener_started_with != wanted_listener) {
    ports_.listener->stop();
    s_.listener_error.reset();
    s_.paused = false;
    s_.wake_jobs.clear();
    s_.records.clear();
    s_.detection_sent = false;
    ports_.listener->start(config->listen_mode != 0, static_cast<uint32_t>(idle));
    s_.listener_started_with = wanted_listener;
  } else if (s_.paused) {
    s_.paused = false;
    send_listener(ListenerCommand::Resume);
  }
  // The wake check.
  if (ports_.wake) {
    if (config->listen_mode == 0)
      ports_.wake->stop();
    else
      ports_.wake->configure(ports_.engine->wake_spec(*settings));
  }
  std::string names;
  for (const auto& name : config->wake_names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  s_.wake_prompt = names + ": wake names.";
  if (config->ack == "voice" && ports_.speaker) {
    // A folder of its own: the renderer removes it when done, and the run folder holds the wake
    // server's process id file.
    ports_.speaker->render_acks({"I'm listening.", "Je t'écoute.", "Te escucho.", "Ich höre zu."}, config->voice,
                                voice::clamp_speech_rate(static_cast<uint32_t>(std::max(0, config->speak_rate))),
                                ports_.engine->run_folder() / ("ack-" + uuid_v4()));
  }
  s_.config = std::move(config);
  s_.last_config_check_ms = t;
  refresh_view();
  return true;
}

void Brain::teardown(bool engine_alive) {
  if (engine_alive) publish_notch(std::nullopt, now());
  if (ports_.speaker) ports_.speaker->stop();
  if (ports_.hotkey && s_.registered_key) ports_.hotkey->unregister();
  s_.registered_key.reset();
  if (ports_.wake) ports_.wake->stop();
  if (ports_.listener) ports_.listener->stop();
  s_.listener_closed = true;
  s_.listening = false;
}

}  // namespace pellakin::voice
