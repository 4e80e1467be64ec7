#include "desktop/src/speech/transcriber_process.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "base/process/self.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::speech {
namespace {

std::mutex& run_settings_mutex() {
  static std::mutex m;
  return m;
}
TranscribeRunSettings& run_settings() {
  static TranscribeRunSettings s;
  return s;
}

constexpr auto kTranscriberPoll = std::chrono::milliseconds(50);

// A child that quits before reading all its input must not end the app with SIGPIPE.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void write_all_ignoring_errors(UniqueFd fd, std::string bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all_text(UniqueFd fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(out)) return {};
  return out;
}

}  // namespace

// test seam
void set_transcribe_run_settings(TranscribeRunSettings settings) {
  std::lock_guard lock(run_settings_mutex());
  run_settings() = std::move(settings);
}

TranscribeRunSettings transcribe_run_settings() {
  std::lock_guard lock(run_settings_mutex());
  return run_settings();
}

Result<std::string> transcriber_executable() {
  if (auto helper = transcribe_run_settings().helper) return helper->string();
  auto exe = process::current_exe();
  if (!exe) return std::unexpected(std::string("could not find the running program"));
  return *exe;
}

Result<std::string> run_transcriber(process::Command command, const std::optional<std::string>& stdin_bytes,
                                    uint64_t limit_seconds) {
  ignore_sigpipe_once();
  command.std_in(stdin_bytes ? process::Stdio::pipe : process::Stdio::null)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::null);
  auto child = command.spawn();
  if (!child) return std::unexpected("Could not start the transcriber: " + child.error());
  std::thread writer;
  if (stdin_bytes) writer = std::thread(write_all_ignoring_errors, std::move(child->stdin_pipe()), *stdin_bytes);
  std::packaged_task<std::string(UniqueFd)> read_task(read_all_text);
  std::future<std::string> output = read_task.get_future();
  std::thread reader(std::move(read_task), std::move(child->stdout_pipe()));
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    auto status = child->try_wait();
    if (!status) {
      if (writer.joinable()) writer.detach();
      reader.detach();
      return std::unexpected(status.error());
    }
    if (*status) {
      if (writer.joinable()) writer.join();
      reader.join();
      return output.get();
    }
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (static_cast<uint64_t>(waited.count()) > limit_seconds) {
      child->kill();
      (void)child->wait();
      // The pipes close with the group; the threads end on their own.
      if (writer.joinable()) writer.detach();
      reader.detach();
      return std::unexpected("Transcription took too long and was stopped.");
    }
    std::this_thread::sleep_for(kTranscriberPoll);
  }
}

std::optional<std::string_view> first_result_line(std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view l = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.starts_with("RESULT ")) return l.substr(7);
  }
  return std::nullopt;
}

std::string missing_result_text(std::string_view model) {
  const auto entry = find_speech_model(std::string(model));
  if (entry && entry->engine == SpeechEngineKind::parakeet) return kParakeetLoadFailed;
  return "The transcriber returned nothing";
}

Result<Transcript> read_transcriber_output(std::string_view output, std::string_view model) {
  auto line = first_result_line(output);
  if (!line) return std::unexpected(missing_result_text(model));
  auto wire = read_transcript_wire(*line);
  if (!wire) return std::unexpected("Unreadable transcriber output: " + wire.error());
  if (wire->ok && wire->transcript) return std::move(*wire->transcript);
  return std::unexpected(wire->error.value_or("Transcription failed"));
}

Result<Transcript> read_transcriber_result(process::Command command, const std::optional<std::string>& stdin_bytes,
                                           uint64_t limit_seconds, std::string_view model) {
  auto output = run_transcriber(std::move(command), stdin_bytes, limit_seconds);
  if (!output) return std::unexpected(output.error());
  return read_transcriber_output(*output, model);
}

}  // namespace pellakin::desktop::speech
