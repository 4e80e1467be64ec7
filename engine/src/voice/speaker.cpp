#include "engine/src/voice/speaker.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/core/random.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/write_all.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/voice/wav_clip.hpp"

namespace pellakin::voice {

namespace fs = std::filesystem;

namespace {

constexpr auto kSpeakerPoll = std::chrono::milliseconds(15);
constexpr size_t kMaxWaitingItems = 3;

// What the speaker reads aloud: the text without its surrounding blanks; nothing when empty.
std::string speakable_form(const std::string& text) { return std::string(text::trim(text)); }

process::Command speech_tool_command(const std::string& program, const std::vector<std::string>& args) {
  process::Command command(program);
  command.args(args).env_clear().env("PATH", "/usr/bin:/bin");
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::null);
  return command;
}

std::vector<std::string> voice_and_rate(const std::optional<std::string>& voice, uint32_t rate) {
  std::vector<std::string> args;
  if (voice) args = {"-v", *voice};
  args.push_back("-s");
  args.push_back(std::to_string(clamp_speech_rate(rate)));
  return args;
}

// A soft 150 ms tone, faded in and out so it does not click.
MicSamples chime_tone() {
  constexpr size_t count = 16'000 * 150 / 1000;
  MicSamples out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16'000;
    const double fade = std::min({1.0, static_cast<double>(i) / 160, static_cast<double>(count - i) / 160});
    out[i] = static_cast<int16_t>(std::sin(2 * std::numbers::pi * 880 * t) * 9'000 * fade);
  }
  return out;
}

// Writes the chime once; without it the player fails like a missing tool.
void ensure_chime_file(const fs::path& chime) {
  std::error_code ec;
  if (chime.empty() || fs::exists(chime, ec)) return;
  if (fs::create_directories(chime.parent_path(), ec)) fs::permissions(chime.parent_path(), fs::perms::owner_all, ec);
  // The folder is one a sandboxed run may write: the part file is made beneath it, never
  // through a link planted under its name.
  const fs::path part = chime.string() + ".part";
  {
    pellakin::fs::BeneathOptions options{.flags = O_WRONLY | O_CREAT | O_TRUNC, .mode = 0600};
    auto out = pellakin::fs::open_below_path(chime.parent_path().string(), part.filename().string(), options);
    if (!out || !pellakin::fs::write_all(out->get(), wav_from_samples(chime_tone()))) return;
  }
  fs::rename(part, chime, ec);
}

void write_and_close(process::Child& child, const std::string& text) {
  auto& pipe = child.stdin_pipe();
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(pipe.get(), text.data() + written, text.size() - written);
    if (n <= 0) break;  // a closed pipe only means the tool is gone
    written += static_cast<size_t>(n);
  }
  pipe.reset();
}

}  // namespace

uint32_t clamp_speech_rate(uint32_t rate) { return std::clamp<uint32_t>(rate, 120, 300); }

void push_speech_item(std::deque<SpeechItem>& queue, SpeechItem item) {
  if (item.urgent)
    queue.push_front(std::move(item));
  else
    queue.push_back(std::move(item));
  while (queue.size() > kMaxWaitingItems) {
    auto oldest = std::find_if(queue.begin(), queue.end(), [](const SpeechItem& i) { return !i.urgent; });
    if (oldest == queue.end())
      oldest = std::max_element(queue.begin(), queue.end(),
                                [](const SpeechItem& a, const SpeechItem& b) { return a.id < b.id; });
    queue.erase(oldest);
  }
}

Speaker::~Speaker() { release(); }

Result<uint64_t> Speaker::enqueue(SpeechItem item) {
  uint64_t id;
  {
    std::lock_guard lock(queue_mutex_);
    if (shutdown_) return fail("Could not start the speaker");
    id = item.id = ++counter_;
    push_speech_item(queue_, std::move(item));
    if (!worker_running_) {
      try {
        worker_thread_ = std::thread([this] {
          pthread_setname_np(pthread_self(), "pk-say");
          worker();
        });
        worker_running_ = true;
      } catch (const std::system_error&) {
        return fail("Could not start the speaker");
      }
    }
  }
  wake_.notify_one();
  return id;
}

Result<std::optional<uint64_t>> Speaker::queue_speech(const std::string& text, const std::optional<std::string>& voice,
                                                      uint32_t rate, bool urgent) {
  std::string form = speakable_form(text);
  if (form.empty()) return std::optional<uint64_t>{};
  auto id = enqueue(SpeechItem{.text = std::move(form), .voice = voice, .rate = rate, .urgent = urgent});
  if (!id) return std::unexpected(id.error());
  return std::optional<uint64_t>(*id);
}

bool Speaker::speak(const std::string& text, const std::optional<std::string>& voice, int64_t rate, bool urgent) {
  const auto wpm = static_cast<uint32_t>(std::clamp<int64_t>(rate, 0, UINT32_MAX));
  auto id = queue_speech(text, voice, wpm, urgent);
  return id && id->has_value();
}

Result<uint64_t> Speaker::chime(bool urgent) {
  ensure_chime_file(programs_.chime);
  return enqueue(SpeechItem{.text = kChimeText, .rate = 190, .sound = programs_.chime.string(), .urgent = urgent});
}

Result<std::optional<uint64_t>> Speaker::speak_ack(const std::string& text, const std::optional<std::string>& voice,
                                                   uint32_t rate) {
  std::string form = speakable_form(text);
  if (form.empty()) return std::optional<uint64_t>{};
  SpeechItem item{.text = form, .voice = voice, .rate = rate, .urgent = true};
  item.clip = cached_clip(form, voice, rate);
  auto id = enqueue(std::move(item));
  if (!id) return std::unexpected(id.error());
  return std::optional<uint64_t>(*id);
}

void Speaker::stop() {
  bool idle;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
    idle = !speaking_;
    if (speaking_) interrupt_ = true;
  }
  if (idle) broadcast(SpeakerIdle{});
}

bool Speaker::busy() {
  std::lock_guard lock(queue_mutex_);
  return speaking_ || !queue_.empty();
}

void Speaker::subscribe(ChannelSender<SpeakerEvent> sender) {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(std::move(sender));
}

void Speaker::release() {
  std::thread worker;
  {
    std::lock_guard lock(queue_mutex_);
    shutdown_ = true;
    interrupt_ = true;
    worker = std::move(worker_thread_);
  }
  wake_.notify_all();
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  if (worker.joinable()) worker.detach();
}

void Speaker::broadcast(const SpeakerEvent& event) {
  std::lock_guard lock(subscribers_mutex_);
  std::erase_if(subscribers_, [&](const ChannelSender<SpeakerEvent>& s) { return !s.send(event); });
}

void Speaker::worker() {
  for (;;) {
    SpeechItem item;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait(lock, [&] { return shutdown_ || !queue_.empty(); });
      if (shutdown_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      speaking_ = true;
      current_ = item.id;
      interrupt_ = false;
    }
    broadcast(SpeakerStarted{item.id});
    auto played = play(item);
    bool empty;
    {
      std::lock_guard lock(queue_mutex_);
      speaking_ = false;
      empty = queue_.empty();
    }
    if (played)
      broadcast(SpeakerFinished{item.id});
    else
      broadcast(SpeakerFailed{item.id, played.error()});
    if (empty) broadcast(SpeakerIdle{});
  }
}

Result<void> Speaker::play(const SpeechItem& item) {
  std::vector<std::string> args;
  std::string program;
  if (item.sound) {
    program = programs_.player;
    args = {"-q", *item.sound};
  } else {
    program = programs_.speech;
    args = voice_and_rate(item.voice, item.rate);
    args.push_back("--stdin");
  }
  auto child = speech_tool_command(program, args).spawn();
  if (!child) return fail("Could not start say");
  if (!item.sound) write_and_close(*child, item.text);
  else child->stdin_pipe().reset();
  for (;;) {
    if (interrupt_) {
      child->kill();
      (void)child->wait();
      return {};
    }
    auto state = child->try_wait();
    if (!state) return fail("say stopped unexpectedly");
    if (*state) return {};
    std::this_thread::sleep_for(kSpeakerPoll);
  }
}

void Speaker::render_acks(std::vector<std::string> phrases, std::optional<std::string> voice, uint32_t rate,
                          fs::path folder) {
  try {
    std::thread([self = shared_from_this(), phrases = std::move(phrases), voice = std::move(voice), rate,
                 folder = std::move(folder)]() mutable {
      pthread_setname_np(pthread_self(), "pk-ack-render");
      self->render(std::move(phrases), std::move(voice), rate, std::move(folder));
    }).detach();
  } catch (const std::system_error&) {
    // Nothing rendered; the acknowledgements are then spoken live.
  }
}

void Speaker::render(std::vector<std::string> phrases, std::optional<std::string> voice, uint32_t rate,
                     fs::path folder) {
  std::vector<std::string> missing;
  {
    std::lock_guard lock(cache_mutex_);
    for (const auto& phrase : phrases) {
      std::string form = speakable_form(phrase);
      if (!form.empty() && !cache_.contains({form, voice, rate})) missing.push_back(std::move(form));
    }
  }
  if (missing.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) return;
  for (const auto& form : missing) {
    const fs::path file = folder / ("ack-" + uuid_v4() + ".wav");
    auto args = voice_and_rate(voice, rate);
    args.insert(args.end(), {"-w", file.string(), "--stdin"});
    auto child = speech_tool_command(programs_.speech, args).spawn();
    if (!child) continue;
    write_and_close(*child, form);
    auto status = child->wait();
    std::optional<WavMono> wav;
    if (status && status->success()) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      wav = read_wav_mono(bytes);
    }
    fs::remove(file, ec);
    if (!wav) continue;
    auto clip = std::make_shared<const AckClip>(AckClip{std::move(wav->samples), wav->rate});
    std::lock_guard lock(cache_mutex_);
    std::erase_if(cache_, [&](const auto& entry) {
      return std::get<1>(entry.first) != voice || std::get<2>(entry.first) != rate;
    });
    cache_[{form, voice, rate}] = std::move(clip);
  }
  fs::remove_all(folder, ec);
}

std::shared_ptr<const AckClip> Speaker::cached_clip(const std::string& text, const std::optional<std::string>& voice,
                                                    uint32_t rate) {
  std::lock_guard lock(cache_mutex_);
  auto hit = cache_.find({speakable_form(text), voice, rate});
  return hit == cache_.end() ? nullptr : hit->second;
}

}  // namespace pellakin::voice
