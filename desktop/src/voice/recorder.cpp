#include "desktop/src/voice/recorder.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <future>
#include <mutex>
#include <variant>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "desktop/src/speech/audio.hpp"
#include "desktop/src/speech/pcm_stream.hpp"
#include "desktop/src/voice/recording_folder.hpp"

namespace pellakin::desktop::voice {

struct RecorderResult {
  std::mutex mutex;
  std::optional<Recorded> recorded;
};

namespace {

constexpr auto kPoll = std::chrono::milliseconds(30);
constexpr auto kFlushEvery = std::chrono::seconds(5);
constexpr const char* kNoMicrophone = "No microphone is available.";
constexpr const char* kNoAnswer = "The microphone did not respond.";

std::mutex& warning_log_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& warning_log() {
  static std::function<void(const std::string&)> log;
  return log;
}

struct MemorySink {
  std::vector<float> samples;
  uint32_t channels = 1;
  uint64_t max_samples = 0;
  uint32_t rate = 0;
  uint32_t target_rate = 0;
  bool full = false;
};

struct FolderSink {
  std::optional<std::string> error;
  uint64_t max_samples = 0;
  uint64_t written = 0;
  uint32_t rate = 0;
  UniqueFd file;
  bool full = false;
  bool all_zero = true;
  uint32_t channels = 1;
};

using SampleSink = std::variant<MemorySink, FolderSink>;

struct SinkCell {
  std::mutex mutex;
  SampleSink sink;
  bool broken = false;  // the callback failed while holding the lock
};

std::vector<float> mix_to_mono(std::span<const float> block, uint32_t channels) {
  if (channels <= 1) return {block.begin(), block.end()};
  std::vector<float> mono;
  mono.reserve(block.size() / channels);
  for (size_t at = 0; at + channels <= block.size(); at += channels) {
    float sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += block[at + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

float peak_of(std::span<const float> samples) {
  float peak = 0;
  for (float s : samples)
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  return std::min(peak, 1.0f);
}

int16_t to_i16(float sample) {
  if (std::isnan(sample)) return 0;
  const float scaled = std::round(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Status write_whole(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fs::errno_text(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// One block into the sink; the level it shows.
float push_block(SampleSink& sink, std::span<const float> block) {
  return std::visit(
      [&](auto& s) -> float {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, MemorySink>) {
          if (s.full) return 0;
          auto mono = mix_to_mono(block, s.channels);
          const uint64_t room = s.max_samples - std::min<uint64_t>(s.max_samples, s.samples.size());
          if (mono.size() >= room) {
            mono.resize(room);
            s.full = true;
          }
          s.samples.insert(s.samples.end(), mono.begin(), mono.end());
          return peak_of(mono);
        } else {
          if (s.full || s.error) return 0;
          auto mono = mix_to_mono(block, s.channels);
          if (mono.empty()) return 0;
          const float level = peak_of(mono);
          const uint64_t room = s.max_samples - std::min(s.max_samples, s.written);
          size_t kept = mono.size();
          if (kept >= room) {
            kept = room;
            s.full = true;
          }
          std::string bytes;
          bytes.reserve(kept * 2);
          for (size_t i = 0; i < kept; ++i) {
            if (mono[i] != 0.0f) s.all_zero = false;  // NaN too
            const auto v = static_cast<uint16_t>(to_i16(mono[i]));
            bytes.push_back(static_cast<char>(v & 0xff));
            bytes.push_back(static_cast<char>(v >> 8));
          }
          if (!bytes.empty()) {
            if (auto ok = write_whole(s.file.get(), bytes); !ok) {
              s.error = ok.error();
              return level;
            }
          }
          s.written += kept;
          return level;
        }
      },
      sink);
}

bool sink_done(const SampleSink& sink) {
  if (const auto* m = std::get_if<MemorySink>(&sink)) return m->full;
  const auto& f = std::get<FolderSink>(sink);
  return f.full || f.error.has_value();
}

Status sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(fs::errno_text(errno));
  }
  return {};
}

std::vector<float> block_floats(const InputBlock& block) {
  if (const auto* f = std::get_if<std::span<const float>>(&block)) return {f->begin(), f->end()};
  const auto& i = std::get<std::span<const int16_t>>(block);
  std::vector<float> out;
  out.reserve(i.size());
  for (int16_t v : i) out.push_back(static_cast<float>(v) / 32768.0f);
  return out;
}

struct Shared {
  std::shared_ptr<std::atomic<bool>> stop, ended;
  // Set with `stop` when the caller stopped waiting for the start: the start is nobody's.
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::shared_ptr<std::atomic<uint32_t>> level;
  std::shared_ptr<RecorderResult> result;
};

using StartReport = std::promise<std::optional<std::string>>;

void report(StartReport& start, std::optional<std::string> outcome) {
  try {
    start.set_value(std::move(outcome));
  } catch (const std::future_error&) {
  }
}

Recorded finish_memory(MemorySink& s) {
  Recorded out;
  out.samples = speech::resample_windowed_sinc(s.samples, s.rate, s.target_rate);
  out.silent = std::all_of(out.samples.begin(), out.samples.end(), [](float v) { return v == 0.0f; });
  out.seconds = static_cast<float>(out.samples.size()) / static_cast<float>(std::max<uint32_t>(s.target_rate, 1));
  out.hit_limit = s.full;
  return out;
}

Recorded finish_folder(FolderSink& s) {
  Recorded out;
  if (s.error) {
    out.error = s.error;
  } else if (auto synced = sync_file(s.file.get()); !synced) {
    out.error = synced.error();
  }
  s.file.reset();
  out.seconds = static_cast<float>(s.written) / static_cast<float>(std::max<uint32_t>(s.rate, 1));
  out.hit_limit = s.full;
  out.silent = s.all_zero;
  return out;
}

// The recorder thread's whole life; the outcome, or none when it never recorded.
std::optional<Recorded> record(std::shared_ptr<AudioInput> input, uint32_t max_seconds,
                               const std::optional<FolderTarget>& target, uint32_t target_rate, const Shared& shared,
                               StartReport& start) {
  auto device = input->default_input_device();
  if (!device) {
    report(start, kNoMicrophone);
    return std::nullopt;
  }
  auto config = device->default_input_config();
  if (!config) {
    report(start, microphone_error_text(config.error()));
    return std::nullopt;
  }
  if (!config->linear_pcm) {
    report(start, "Could not open the microphone: Audio format is not linear PCM");
    return std::nullopt;
  }
  if (config->format == AudioSampleFormat::other) {
    report(start, "Could not open the microphone: Sample format is not supported; supported formats are F32 and I16");
    return std::nullopt;
  }
  const double nominal = config->rate;
  const uint32_t rate = !(nominal > 0) ? 0 : nominal >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(nominal);
  // Checked where the recording is born: a rate the resamplers cannot take would only fail once
  // the note is encoded or transcribed, after the user has spoken.
  if (auto taken = speech::check_source_rate(rate); !taken) {
    report(start, "Could not open the microphone: " + taken.error());
    return std::nullopt;
  }
  const uint32_t channels = std::max<uint32_t>(1, config->channels);
  const uint64_t max_samples = uint64_t{max_seconds} * rate;

  auto cell = std::make_shared<SinkCell>();
  UniqueFd flush_fd;
  bool made_folder = false;
  // A folder made for a start its caller has given up on would be nobody's.
  auto drop_folder_if_abandoned = [&] {
    if (made_folder && shared.abandoned->load()) remove_recording(target->data_folder, target->id);
  };
  if (target) {
    if (shared.stop->load()) return std::nullopt;
    auto files = create_recording_folder(target->data_folder, target->id, target->project_hint, rate);
    made_folder = true;
    if (!files) {
      report(start, "Could not write the recording to disk: " + files.error());
      drop_folder_if_abandoned();
      return std::nullopt;
    }
    FolderSink sink;
    sink.max_samples = max_samples;
    sink.rate = rate;
    sink.file = std::move(files->file);
    sink.channels = channels;
    cell->sink = std::move(sink);
    flush_fd = std::move(files->flush);
  } else {
    MemorySink sink;
    sink.channels = channels;
    sink.max_samples = max_samples;
    sink.rate = rate;
    sink.target_rate = target_rate;
    cell->sink = std::move(sink);
  }

  auto on_data = [cell, level = shared.level, ended = shared.ended](const InputBlock& block) {
    auto floats = block_floats(block);
    std::unique_lock lock(cell->mutex, std::try_to_lock);
    if (!lock.owns_lock() || cell->broken) return;
    try {
      const float shown = push_block(cell->sink, floats);
      level->store(std::bit_cast<uint32_t>(shown));
      if (sink_done(cell->sink)) ended->store(true);
    } catch (...) {
      cell->broken = true;
    }
  };
  auto on_error = [](const std::string& description) {
    std::function<void(const std::string&)> log;
    {
      std::lock_guard lock(warning_log_mutex());
      log = warning_log();
    }
    if (log) log("microphone stream error: " + description);
  };
  auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) {
    report(start, microphone_error_text(stream.error()));
    drop_folder_if_abandoned();
    return std::nullopt;
  }
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    report(start, microphone_error_text(started.error()));
    drop_folder_if_abandoned();
    return std::nullopt;
  }
  report(start, std::nullopt);
  drop_folder_if_abandoned();

  auto last_flush = std::chrono::steady_clock::now();
  while (!shared.stop->load()) {
    {
      std::lock_guard lock(cell->mutex);
      if (cell->broken || sink_done(cell->sink)) break;
    }
    std::this_thread::sleep_for(kPoll);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_flush >= kFlushEvery) {
      last_flush = now;
      if (flush_fd) (void)sync_file(flush_fd.get());
    }
  }
  stream->reset();
  device.reset();
  drop_folder_if_abandoned();
  if (cell.use_count() != 1) return Recorded{};
  Recorded out = std::visit(
      [](auto& s) -> Recorded {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, MemorySink>) return finish_memory(s);
        else return finish_folder(s);
      },
      cell->sink);
  return out;
}

}  // namespace

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    let_go();
    stop = std::move(other.stop);
    level = std::move(other.level);
    ended = std::move(other.ended);
    started = other.started;
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
  }
  return *this;
}

Recorder::~Recorder() { let_go(); }

void Recorder::let_go() {
  if (!thread_.joinable()) return;
  stop->store(true);
  thread_.detach();
}

float Recorder::live_level() const { return std::bit_cast<float>(level->load()); }

std::string microphone_error_text(const AudioError& error) {
  switch (error.kind) {
    case AudioErrorKind::busy: return "The microphone is busy in another app.";
    case AudioErrorKind::not_available: return kNoMicrophone;
    case AudioErrorKind::permission_denied:
      return "Microphone access is off. Switch it on in Settings, Privacy, Microphone.";
    case AudioErrorKind::other: break;
  }
  return "Could not open the microphone: " +
         (error.description.empty() ? std::string("The audio system reported an unknown failure") : error.description);
}

void set_recorder_warning_log(std::function<void(const std::string&)> log) {
  std::lock_guard lock(warning_log_mutex());
  warning_log() = std::move(log);
}

Result<Recorder> start_recorder_thread(uint32_t max_seconds, std::optional<FolderTarget> target, uint32_t target_rate) {
  return start_recorder_thread(RecorderOptions{}, max_seconds, std::move(target), target_rate);
}

Result<Recorder> start_recorder_thread(const RecorderOptions& options, uint32_t max_seconds,
                                       std::optional<FolderTarget> target, uint32_t target_rate) {
  auto input = options.input ? options.input : pulse_audio_input();
  Shared shared{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint32_t>>(0),
                std::make_shared<RecorderResult>()};
  auto start = std::make_shared<StartReport>();
  auto answer = start->get_future();
  std::thread thread;
  try {
    thread = std::thread([input, max_seconds, target = std::move(target), target_rate, shared, start] {
      ::pthread_setname_np(::pthread_self(), "voice-recorder");
      std::optional<Recorded> out;
      try {
        out = record(input, max_seconds, target, target_rate, shared, *start);
      } catch (...) {
        // An abnormal end: the caller sees no answer, or recorder_stop the empty outcome.
      }
      std::lock_guard lock(shared.result->mutex);
      shared.result->recorded = std::move(out);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Could not start the recorder: ") + e.what());
  }
  Recorder recorder;
  recorder.stop = shared.stop;
  recorder.level = shared.level;
  recorder.ended = shared.ended;
  recorder.result_ = shared.result;
  std::optional<std::string> refused;
  bool answered = false;
  if (answer.wait_for(options.start_wait) == std::future_status::ready) {
    try {
      refused = answer.get();
      answered = true;
    } catch (const std::future_error&) {
    }
  }
  if (!answered) {
    shared.abandoned->store(true);
    shared.stop->store(true);
    thread.detach();
    return std::unexpected(std::string(kNoAnswer));
  }
  if (refused) {
    thread.join();
    return std::unexpected(std::move(*refused));
  }
  recorder.started = std::chrono::steady_clock::now();
  recorder.thread_ = std::move(thread);
  return recorder;
}

Recorded recorder_stop(Recorder recorder) {
  if (!recorder.thread_.joinable()) return Recorded{};
  recorder.stop->store(true);
  recorder.thread_.join();
  std::lock_guard lock(recorder.result_->mutex);
  return recorder.result_->recorded.value_or(Recorded{});
}

}  // namespace pellakin::desktop::voice
