#include "desktop/src/voice/model_download.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "base/rt/runtime.hpp"
#include "desktop/src/speech/file_download.hpp"
#include "desktop/src/speech/model_files.hpp"

namespace pellakin::desktop::voice {
namespace {

uint64_t total_size(const std::vector<speech::ModelFile>& files) {
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

// Progress is stored at every block; the page hears of it at most every 300 ms.
class ProgressReport {
 public:
  ProgressReport(VoiceState& state, const std::function<void()>& changed) : state_(state), changed_(changed) {}

  void report(const std::string& file, uint64_t done) {
    {
      std::lock_guard lock(state_.downloading_mutex);
      if (state_.downloading) {
        state_.downloading->file = file;
        state_.downloading->done = done;
      }
    }
    if (throttle_.due() && changed_) changed_();
  }

 private:
  VoiceState& state_;
  const std::function<void()>& changed_;
  ProgressThrottle throttle_;
};

// The voice error, under the voice lock (never taken while the download lock is held).
void store_voice_error(VoiceState& state, std::optional<std::string> error) {
  std::lock_guard lock(state.mutex);
  state.activity.error = std::move(error);
}

}  // namespace

ProgressThrottle::ProgressThrottle(Clock now, std::chrono::milliseconds every)
    : now_(std::move(now)), every_(every), last_(now_()) {}

bool ProgressThrottle::due() {
  const auto now = now_();
  if (now - last_ <= every_) return false;
  last_ = now;
  return true;
}

Status start_model_download(const std::shared_ptr<VoiceState>& state, const std::string& id,
                            std::function<void()> changed) {
  auto model = speech::find_speech_model(id);
  if (!model) return fail("Unknown model");
  {
    std::lock_guard lock(state->downloading_mutex);
    if (state->downloading) return fail("A download is already running.");
    state->downloading = DownloadProgress{id, 0, total_size(speech::speech_model_files(*model)), ""};
  }
  state->download_cancel = false;
  store_voice_error(*state, std::nullopt);
  // Nobody waits for it: its outcome is the progress field and the voice error.
  rt::submit_blocking([state, model = std::move(*model), changed] { download_speech_model(*state, model, changed); });
  if (changed) changed();
  return {};
}

void download_speech_model(VoiceState& state, const speech::SpeechModel& model, const std::function<void()>& changed) {
  ProgressReport progress(state, changed);
  speech::ModelDownload job;
  job.folder = speech::models_dir(state.data_dir, model.id);
  job.files = speech::speech_model_files(model);
  job.cancel = &state.download_cancel;
  job.stall_limit = speech::download_stall_limit();
  job.on_progress = [&](const std::string& file, uint64_t done) { progress.report(file, done); };
  Status outcome;
  try {
    outcome = speech::download_model_files(job);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  // The error first: a status read between the two steps must never see the download ended
  // without its error, as if it had succeeded.
  if (!outcome && outcome.error() != speech::kDownloadCancelled) store_voice_error(state, outcome.error());
  {
    std::lock_guard lock(state.downloading_mutex);
    state.downloading.reset();
  }
  if (changed) changed();
}

}  // namespace pellakin::desktop::voice
