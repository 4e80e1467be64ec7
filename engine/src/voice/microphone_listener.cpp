#include "engine/src/voice/microphone_listener.hpp"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "engine/src/voice/ear_segmenter.hpp"
#include "engine/src/voice/restart_backoff.hpp"

namespace pellakin::voice {

namespace {

constexpr size_t kAudioBufferSamples = 992'000;
constexpr int64_t kListenerTickMs = 250;
constexpr uint64_t kSilentSamples = 24'000;
constexpr uint64_t kResumeSilenceSamples = 6'400;
constexpr uint64_t kCaptureLeadSamples = 3'200;
constexpr int64_t kHealthyOpenMs = 30'000;

enum class MicState { Closed, Open, Retrying, Paused };

// The last 62 s of audio and the count of every sample ever written.
class AudioRing {
 public:
  AudioRing() : ring_(kAudioBufferSamples) {}
  void write(const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) ring_[(total_ + i) % ring_.size()] = samples ? samples[i] : 0;
    total_ += count;
  }
  uint64_t total() const { return total_; }
  uint64_t held() const { return std::min<uint64_t>(total_, ring_.size()); }
  MicSamples since(uint64_t from) const {
    from = std::max(from, total_ - held());
    MicSamples out;
    out.reserve(total_ - from);
    for (uint64_t at = from; at < total_; ++at) out.push_back(ring_[at % ring_.size()]);
    return out;
  }

 private:
  std::vector<int16_t> ring_;
  uint64_t total_ = 0;
};

class EarThread {
 public:
  EarThread(ChannelReceiver<ListenerInput> inputs, std::unique_ptr<MicSource> source, MicSink sink,
            ListenerStart start)
      : inputs_(std::move(inputs)), source_(std::move(source)), sink_(std::move(sink)),
        clock_(std::move(start.clock)), events_(std::move(start.events)), wake_mode_(start.wake_mode),
        idle_limit_ms_(start.wake_mode ? 0 : int64_t{start.idle_seconds} * 1000) {}

  void run() {
    const int64_t now = clock_->now_ms();
    last_activity_ = open_time_ = last_tick_ = now;
    open_microphone(now);
    for (;;) {
      auto input = inputs_.receive_for(std::chrono::milliseconds(kListenerTickMs));
      if (input) {
        if (auto* command = std::get_if<ListenerCommand>(&*input)) {
          if (!handle_command(*command, clock_->now_ms())) return;
        } else {
          const int64_t at = clock_->now_ms();
          if (state_ == MicState::Open) {
            if (auto* samples = std::get_if<MicSamples>(&*input))
              handle_samples(*samples, at);
            else
              fail(std::get<MicFailure>(*input), at);
          }
          source_->after_batch();
        }
      }
      tick(clock_->now_ms());
    }
  }

 private:
  void emit(ListenerEvent event) { events_.send(std::move(event)); }

  void open_microphone(int64_t now) {
    backoff_.record_start(now);
    if (auto failure = source_->open(sink_)) {
      fail(std::move(*failure), now);
      return;
    }
    state_ = MicState::Open;
    open_time_ = now;
    zero_samples_ = 0;
    heard_ = warned_ = false;
    reset_detector();
    emit(ListeningEvent{});
  }

  void fail(MicFailure failure, int64_t now) {
    source_->stop();
    if (state_ == MicState::Open && now - open_time_ > kHealthyOpenMs - 1) backoff_.reset_failures();
    auto flushed = segmenter_.flush();
    capture_ = false;
    retry_at_ = now + backoff_.next_delay(now);
    state_ = MicState::Retrying;
    if (flushed) emit(std::move(*flushed));
    emit(MicErrorEvent{std::move(failure)});
  }

  void tick(int64_t now) {
    if (now - last_tick_ < kListenerTickMs) return;
    last_tick_ = now;
    if (state_ == MicState::Open && idle_limit_ms_ > 0 && now - last_activity_ >= idle_limit_ms_ && !capture_) {
      source_->stop();
      state_ = MicState::Paused;
      auto flushed = segmenter_.flush();
      if (flushed) emit(std::move(*flushed));
      emit(PausedEvent{});
    } else if (state_ == MicState::Retrying && now >= retry_at_) {
      open_microphone(now);
    }
  }

  void reset_detector() {
    segmenter_.reset();
    reported_speaking_ = false;
  }

  // False when the thread ends.
  bool handle_command(ListenerCommand command, int64_t now) {
    switch (command) {
      case ListenerCommand::Mute:
        muted_ = true;
        reset_detector();
        break;
      case ListenerCommand::ResumeAfterSpeech:
        muted_ = false;
        unmute_at_ = ring_.total() + kResumeSilenceSamples;
        break;
      case ListenerCommand::BargeIn:
        muted_ = false;
        unmute_at_ = 0;
        break;
      case ListenerCommand::StartCapture:
        if (state_ == MicState::Paused) open_microphone(now);
        muted_ = false;
        unmute_at_ = 0;
        capture_ = true;
        capture_start_ = ring_.total() > kCaptureLeadSamples ? ring_.total() - kCaptureLeadSamples : 0;
        reset_detector();
        break;
      case ListenerCommand::EndCapture:
        last_activity_ = now;
        if (capture_) emit(capture_clip());
        break;
      case ListenerCommand::CancelCapture:
        capture_ = false;
        break;
      case ListenerCommand::StartDetection:
        if (!detection_) {
          detection_ = true;
          reset_detector();
        }
        resume(now);
        break;
      case ListenerCommand::StopDetection:
        if (detection_) {
          detection_ = false;
          reset_detector();
        }
        break;
      case ListenerCommand::Resume:
        resume(now);
        break;
      case ListenerCommand::Quit: {
        source_->stop();
        state_ = MicState::Closed;
        std::optional<UtteranceEvent> last;
        if (capture_)
          last = capture_clip();
        else
          last = segmenter_.flush();
        if (last) emit(std::move(*last));
        return false;
      }
    }
    return true;
  }

  void resume(int64_t now) {
    last_activity_ = now;
    if (state_ == MicState::Closed || state_ == MicState::Paused) open_microphone(now);
  }

  UtteranceEvent capture_clip() {
    capture_ = false;
    reset_detector();
    UtteranceEvent clip;
    clip.samples = ring_.since(capture_start_);
    clip.id = 0;
    clip.start_ms = static_cast<int64_t>(capture_start_ * 1000 / 16'000);
    clip.length_ms = static_cast<int64_t>(clip.samples.size() * 1000 / 16'000);
    clip.push_to_talk = true;
    return clip;
  }

  void handle_samples(const MicSamples& batch, int64_t at) {
    const size_t n = batch.size();
    std::vector<ListenerEvent> first;
    if (!heard_ && !warned_) {
      if (std::any_of(batch.begin(), batch.end(), [](int16_t s) { return s != 0; })) {
        heard_ = true;
        first.emplace_back(MicGrantedEvent{});
      } else {
        zero_samples_ += n;
        if (zero_samples_ >= kSilentSamples) {
          warned_ = true;
          first.emplace_back(MicErrorEvent{MicFailure{0, kSilentMicrophoneText}});
        }
      }
    }
    size_t silenced = 0;
    if (capture_)
      silenced = 0;
    else if (muted_)
      silenced = n;
    else if (unmute_at_ > ring_.total())
      silenced = static_cast<size_t>(std::min<uint64_t>(n, unmute_at_ - ring_.total()));
    if (silenced > 0) {
      ring_.write(nullptr, silenced);
      reset_detector();
    }
    ring_.write(batch.data() + silenced, n - silenced);
    if ((wake_mode_ || detection_) && !capture_) segmenter_.push(batch.data() + silenced, n - silenced);

    for (auto& event : first) emit(std::move(event));
    auto chunks = segmenter_.take_chunks();
    if (wake_mode_)
      for (auto& chunk : chunks) emit(std::move(chunk));
    auto utterances = segmenter_.take_utterances();
    if (!utterances.empty()) last_activity_ = at;
    for (auto& utterance : utterances) emit(std::move(utterance));
    const bool speaking = segmenter_.in_utterance();
    if (speaking != reported_speaking_) {
      reported_speaking_ = speaking;
      if (speaking) last_activity_ = at;
      emit(VoiceActivityEvent{speaking});
    }
  }

  ChannelReceiver<ListenerInput> inputs_;
  std::unique_ptr<MicSource> source_;
  MicSink sink_;
  std::shared_ptr<Clock> clock_;
  ChannelSender<ListenerEvent> events_;
  const bool wake_mode_;
  const int64_t idle_limit_ms_;

  MicState state_ = MicState::Closed;
  int64_t retry_at_ = 0, open_time_ = 0, last_activity_ = 0, last_tick_ = 0;
  RestartBackoff backoff_;
  AudioRing ring_;
  bool muted_ = false;
  uint64_t unmute_at_ = 0;
  bool capture_ = false;
  uint64_t capture_start_ = 0;
  bool detection_ = false;
  uint64_t zero_samples_ = 0;
  bool heard_ = false, warned_ = false;
  bool reported_speaking_ = false;
  EarSegmenter segmenter_;
};

}  // namespace

bool ListenerSlot::start_listener(ListenerStart start) {
  std::lock_guard lock(mutex_);
  if (commands_) return false;
  auto [sender, receiver] = make_channel<ListenerInput>();
  auto source = start.microphone->new_source();
  MicSink sink = [sender](MicInput input) {
    std::visit([&](auto&& value) { sender.send(ListenerInput(std::move(value))); }, std::move(input));
  };
  commands_ = sender;
  const ChannelSender<ListenerEvent> events = start.events;
  try {
    auto ear = std::make_shared<EarThread>(std::move(receiver), std::move(source), std::move(sink), std::move(start));
    thread_ = std::thread([ear] {
      pthread_setname_np(pthread_self(), "pk-ear");
      ear->run();
    });
  } catch (const std::system_error&) {
    // Not silently deaf: the loop hears why, and commands go nowhere until the next start.
    events.send(MicErrorEvent{MicFailure{1, "Could not start the microphone listener"}});
  }
  return true;
}

void ListenerSlot::stop_listener() {
  std::optional<ChannelSender<ListenerInput>> commands;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    commands = std::exchange(commands_, std::nullopt);
    thread = std::move(thread_);
  }
  if (!commands) return;
  commands->send(ListenerCommand::Quit);
  if (thread.joinable()) thread.join();
}

void ListenerSlot::send(ListenerCommand command) {
  std::lock_guard lock(mutex_);
  if (commands_) commands_->send(command);
}

bool ListenerSlot::running() {
  std::lock_guard lock(mutex_);
  return commands_.has_value();
}

}  // namespace pellakin::voice
