#include "engine/src/voice/alsa_microphone.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace pellakin::voice {

namespace {

constexpr unsigned kAlsaRate = 16'000;
constexpr snd_pcm_uframes_t kAlsaPeriod = 320;

MicFailure alsa_failure(const char* what, int code) {
  return MicFailure{1, fmt::format("Could not {} the microphone: {}", what, snd_strerror(code))};
}

class AlsaSource : public MicSource {
 public:
  explicit AlsaSource(std::string name) : name_(std::move(name)) {}
  ~AlsaSource() override { stop(); }

  std::optional<MicFailure> open(MicSink sink) override {
    stop();
    snd_pcm_t* pcm = nullptr;
    if (int rc = snd_pcm_open(&pcm, name_.c_str(), SND_PCM_STREAM_CAPTURE, 0); rc < 0)
      return alsa_failure("open", rc);
    if (int rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kAlsaRate, 1,
                                    20'000 * 4);
        rc < 0) {
      snd_pcm_close(pcm);
      return alsa_failure("set up", rc);
    }
    pcm_ = pcm;
    running_ = true;
    try {
      thread_ = std::thread([this, sink = std::move(sink)] { capture(sink); });
    } catch (const std::system_error&) {
      running_ = false;
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
      return MicFailure{1, "Could not start the capture thread"};
    }
    return std::nullopt;
  }

  void stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  void after_batch() override {}

 private:
  void capture(const MicSink& sink) {
    pthread_setname_np(pthread_self(), "pk-ear-capture");
    // A device paces its reads; a file or null PCM does not, so never run ahead of real time.
    const auto began = std::chrono::steady_clock::now();
    uint64_t frames = 0;
    while (running_) {
      MicSamples batch(kAlsaPeriod);
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_, batch.data(), kAlsaPeriod);
      if (got == -EPIPE || got == -ESTRPIPE || got == -EINTR) got = snd_pcm_recover(pcm_, static_cast<int>(got), 1);
      if (got < 0) {
        sink(alsa_failure("read", static_cast<int>(got)));
        return;
      }
      if (got == 0) continue;
      batch.resize(static_cast<size_t>(got));
      frames += static_cast<uint64_t>(got);
      sink(std::move(batch));
      const auto due = began + std::chrono::microseconds(frames * 1'000'000 / kAlsaRate);
      if (due > std::chrono::steady_clock::now() + std::chrono::milliseconds(40)) std::this_thread::sleep_until(due);
    }
  }

  std::string name_;
  snd_pcm_t* pcm_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class AlsaMicrophone : public Microphone {
 public:
  explicit AlsaMicrophone(std::string name) : name_(std::move(name)) {}
  std::unique_ptr<MicSource> new_source() override { return std::make_unique<AlsaSource>(name_); }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<Microphone> alsa_microphone(std::string pcm_name) {
  return std::make_shared<AlsaMicrophone>(std::move(pcm_name));
}

}  // namespace pellakin::voice
