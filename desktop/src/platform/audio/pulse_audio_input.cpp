// The audio input over PulseAudio: a threaded main loop per opened device, the server's default
// source in its own sample format, and a record stream whose read callback hands each block on.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "desktop/src/platform/audio/audio_input.hpp"

namespace pellakin::desktop {
namespace {

// How long a step of the server may take before the device counts as not answering.
constexpr uint64_t kServerStepUsec = 5'000'000;

AudioError pulse_error(int code) {
  AudioError error;
  switch (code) {
    case PA_ERR_ACCESS: error.kind = AudioErrorKind::permission_denied; break;
    case PA_ERR_BUSY: error.kind = AudioErrorKind::busy; break;
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED: error.kind = AudioErrorKind::not_available; break;
    default: error.kind = AudioErrorKind::other; break;
  }
  if (const char* text = pa_strerror(code)) error.description = text;
  return error;
}

// The main loop and the connected context, shared by a device and the streams built on it.
class PulseConnection {
 public:
  static std::shared_ptr<PulseConnection> open() {
    auto c = std::shared_ptr<PulseConnection>(new PulseConnection());
    if (!c->loop_ || pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    c->started_ = true;
    Lock lock(c->loop_);
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Corvessa");
    if (!c->context_) return nullptr;
    pa_context_set_state_callback(c->context_, &PulseConnection::signal_cb, c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    const bool ready = c->wait([&] {
      auto state = pa_context_get_state(c->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(c->context_) != PA_CONTEXT_READY) return nullptr;
    return c;
  }

  ~PulseConnection() {
    if (loop_ && started_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ && started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // The main loop's lock for one scope.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits for signals until `done` holds; false when the server took longer
  // than one step may.
  template <class Pred>
  bool wait(Pred done) {
    bool timed_out = false;
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool* timed_out;
    } alarm{loop_, &timed_out};
    auto* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kServerStepUsec);
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          *a->timed_out = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !timed_out) pa_threaded_mainloop_wait(loop_);
    api->time_free(event);
    return !timed_out || done();
  }

  // With the lock held: runs the operation to its end (false when it could not be started or
  // the server did not finish it in time).
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool ended = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ended) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ended;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  AudioError last_error() const { return pulse_error(pa_context_errno(context_)); }

  static void signal_cb(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

 private:
  PulseConnection() : loop_(pa_threaded_mainloop_new()) {}

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> c, pa_stream* s, std::string source, const pa_sample_spec& spec,
              InputDataCallback data, InputErrorCallback error)
      : c_(std::move(c)), stream_(s), source_(std::move(source)), spec_(spec), data_(std::move(data)),
        error_(std::move(error)) {
    pa_stream_set_state_callback(stream_, &PulseStream::state_cb, this);
    pa_stream_set_read_callback(stream_, &PulseStream::read_cb, this);
  }

  ~PulseStream() override {
    PulseConnection::Lock lock(c_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (connected_) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  AudioResult<void> start() override {
    PulseConnection::Lock lock(c_->loop());
    // Small fragments: blocks reach the file within a few tens of milliseconds.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec_));
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return std::unexpected(c_->last_error());
    connected_ = true;
    const bool answered = c_->wait([&] {
      auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!answered) return std::unexpected(AudioError{AudioErrorKind::other, "The audio server did not answer"});
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(c_->last_error());
    running_ = true;
    return {};
  }

 private:
  static void state_cb(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    pa_threaded_mainloop_signal(self->c_->loop(), 0);
    auto state = pa_stream_get_state(s);
    if (self->running_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->error_) {
      self->running_ = false;
      self->error_(self->c_->last_error().description);
    }
  }

  static void read_cb(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
      if (bytes) self->deliver(bytes, n);  // no data: a hole in the stream, dropped
      pa_stream_drop(s);
    }
  }

  void deliver(const void* bytes, size_t n) {
    if (!data_) return;
    const bool floats = spec_.format == PA_SAMPLE_FLOAT32LE;
    const size_t width = floats ? sizeof(float) : sizeof(int16_t);
    const size_t count = n / width;
    // Server memory blocks are aligned in practice; a block that is not is copied first.
    if (reinterpret_cast<uintptr_t>(bytes) % width != 0) {
      aligned_.resize((count * width + sizeof(float) - 1) / sizeof(float));
      std::memcpy(aligned_.data(), bytes, count * width);
      bytes = aligned_.data();
    }
    if (floats) {
      data_(InputBlock(std::span<const float>(static_cast<const float*>(bytes), count)));
    } else {
      data_(InputBlock(std::span<const int16_t>(static_cast<const int16_t*>(bytes), count)));
    }
  }

  std::shared_ptr<PulseConnection> c_;
  pa_stream* stream_;
  std::string source_;
  pa_sample_spec spec_;
  InputDataCallback data_;
  InputErrorCallback error_;
  bool connected_ = false;
  bool running_ = false;
  std::vector<float> aligned_;
};

class PulseDevice final : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> c, std::string source, pa_sample_spec spec, pa_channel_map map)
      : c_(std::move(c)), source_(std::move(source)), spec_(spec), map_(map) {}

  AudioResult<InputConfig> default_input_config() override {
    InputConfig config;
    config.rate = spec_.rate;
    config.channels = spec_.channels;
    switch (spec_.format) {
      case PA_SAMPLE_S16LE: config.format = AudioSampleFormat::i16; break;
      case PA_SAMPLE_FLOAT32LE: config.format = AudioSampleFormat::f32; break;
      case PA_SAMPLE_ALAW:
      case PA_SAMPLE_ULAW:
        config.linear_pcm = false;
        config.format = AudioSampleFormat::other;
        break;
      default: config.format = AudioSampleFormat::other; break;
    }
    return config;
  }

  AudioResult<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, InputDataCallback data,
                                                               InputErrorCallback error) override {
    pa_sample_spec spec = spec_;
    spec.format = config.format == AudioSampleFormat::f32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    if (config.channels < 1) return std::unexpected(AudioError{AudioErrorKind::other, "channel count must be at least 1"});
    if (config.rate < 1) return std::unexpected(AudioError{AudioErrorKind::other, "sample rate must be at least 1 Hz"});
    PulseConnection::Lock lock(c_->loop());
    pa_stream* s = pa_stream_new(c_->context(), "Voice recording", &spec, &map_);
    if (!s) return std::unexpected(c_->last_error());
    return std::make_unique<PulseStream>(c_, s, source_, spec, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<PulseConnection> c_;
  std::string source_;
  pa_sample_spec spec_;
  pa_channel_map map_;
};

// With the main loop's lock held: whether the server has a source that is no sink's monitor (an
// unanswered list counts as having one: the default is then left as the server chose it).
bool has_microphone(PulseConnection& c) {
  struct Seen {
    pa_threaded_mainloop* loop = nullptr;
    bool microphone = false;
  } seen{c.loop()};
  auto* list = pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* s = static_cast<Seen*>(data);
        if (info && eol == 0 && info->monitor_of_sink == PA_INVALID_INDEX) s->microphone = true;
        if (eol != 0) pa_threaded_mainloop_signal(s->loop, 0);
      },
      &seen);
  return !c.finish(list) || seen.microphone;
}

class PulseAudioInput final : public AudioInput {
 public:
  std::unique_ptr<InputDevice> default_input_device() override {
    auto c = PulseConnection::open();
    if (!c) return nullptr;
    struct Found {
      pa_threaded_mainloop* loop = nullptr;
      std::string name;
      bool have = false;
      bool monitor = false;  // the default source only repeats what a sink plays
      pa_sample_spec spec{};
      pa_channel_map map{};
    } found;
    found.loop = c->loop();
    PulseConnection::Lock lock(c->loop());
    auto* server = pa_context_get_server_info(
        c->context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* f = static_cast<Found*>(data);
          if (info && info->default_source_name) f->name = info->default_source_name;
          pa_threaded_mainloop_signal(f->loop, 0);
        },
        &found);
    if (!c->finish(server) || found.name.empty()) return nullptr;
    auto* source = pa_context_get_source_info_by_name(
        c->context(), found.name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* f = static_cast<Found*>(data);
          if (info && eol == 0 && !f->have) {
            f->have = true;
            f->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            f->spec = info->sample_spec;
            f->map = info->channel_map;
          }
          pa_threaded_mainloop_signal(f->loop, 0);
        },
        &found);
    if (!c->finish(source) || !found.have) return nullptr;
    // Without a microphone the server makes a sink's monitor the default source: a recording from
    // it would be whatever the speakers play. A monitor chosen while a microphone is there is kept.
    if (found.monitor && !has_microphone(*c)) return nullptr;
    return std::make_unique<PulseDevice>(c, found.name, found.spec, found.map);
  }
};

}  // namespace

std::shared_ptr<AudioInput> pulse_audio_input() { return std::make_shared<PulseAudioInput>(); }

}  // namespace pellakin::desktop
