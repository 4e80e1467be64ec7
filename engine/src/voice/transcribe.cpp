#include "engine/src/voice/transcribe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/base64.hpp"
#include "base/process/async.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/lookup.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/voice/voice_gate.hpp"
#include "engine/src/voice/voice_paths.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;

std::string transcription_failed(std::string_view reason) { return fmt::format("Transcription failed: {}", reason); }

uint32_t wav_u32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t wav_u16(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The folder of one run: removed with everything in it when the run ends, however it ends.
// A folder of the engine's own for one clip: the recogniser's answer is read from there.
constexpr std::string_view kVoiceFolderPrefix = "pk-voice-";
constexpr std::string_view kNoVoiceFolder = "could not create a temp folder";

Status write_input_wav(const fs::path& folder, std::string_view bytes) {
  fs::path file = folder / "in.wav";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(transcription_failed("could not write the audio"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(transcription_failed("could not write the audio"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(transcription_failed("could not write the audio"));
  return {};
}

std::optional<std::string_view> last_nonblank_line(std::string_view text) {
  std::optional<std::string_view> last;
  for (std::string_view line : text::split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) last = line;
  }
  return last;
}

std::string tool_failure_text(std::string_view name, std::string_view err, const fs::path& folder) {
  std::string reason;
  if (auto line = last_nonblank_line(err)) reason = tidy_error_output(*line, folder);
  if (reason.empty()) reason = fmt::format("{} stopped with an error", name);
  return transcription_failed(reason);
}

process::Command recogniser_command(const std::string& program, const fs::path& folder, const std::string& path) {
  process::Command cmd(program);
  rt::scrub_child_env(cmd);
  cmd.env("PATH", path);
  cmd.cwd(folder.string());
  // A child waited on by a task ends with the engine: the runtime never drops the task at exit.
  cmd.new_process_group(true).die_with_parent();
  return cmd;
}

// The recogniser's run, or the wrapped failure of a run that could not start or end in time.
rt::Task<Result<process::Output>> run_recogniser(process::Command cmd, const fs::path& folder,
                                                 std::chrono::milliseconds limit) {
  process::RunOptions options;
  options.timeout = limit;
  auto running = process::run_async(std::move(cmd), options);
  auto ran = co_await std::move(running);
  if (!ran) co_return fail(transcription_failed(tidy_error_output(ran.error(), folder)));
  if (ran->timed_out) co_return fail(transcription_failed("timed out"));
  co_return std::move(*ran);
}

rt::Task<Result<std::string>> run_whisper_cli(std::string program, fs::path model, fs::path folder,
                                              std::string language, std::string path,
                                              std::chrono::milliseconds limit, std::string prompt = {}) {
  process::Command cmd = recogniser_command(program, folder, path);
  cmd.args({"-m", model.string(), "-f", (folder / "in.wav").string(), "-l", language, "-nt", "-np", "-otxt", "-of",
            (folder / "out").string()});
  if (!prompt.empty()) cmd.args({"--prompt", prompt});
  auto running = run_recogniser(std::move(cmd), folder, limit);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  if (!ran->status.success()) co_return fail(tool_failure_text("whisper-cli", ran->err, folder));
  std::ifstream in(folder / "out.txt", std::ios::binary);
  if (!in) co_return fail(transcription_failed("whisper-cli wrote no text"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  co_return clean_transcript_text(text);
}

rt::Task<Result<std::string>> run_sherpa_offline(std::string program, fs::path model_dir, fs::path folder,
                                                 std::string path, std::chrono::milliseconds limit) {
  process::Command cmd = recogniser_command(program, folder, path);
  std::string dir = model_dir.string();
  cmd.args({"--encoder=" + dir + "/encoder.int8.onnx", "--decoder=" + dir + "/decoder.int8.onnx",
            "--joiner=" + dir + "/joiner.int8.onnx", "--tokens=" + dir + "/tokens.txt",
            "--model-type=nemo_transducer", "--num-threads=4", (folder / "in.wav").string()});
  auto running = run_recogniser(std::move(cmd), folder, limit);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  if (!ran->status.success()) co_return fail(tool_failure_text("sherpa-onnx-offline", ran->err, folder));
  const std::string unreadable = transcription_failed("could not read what sherpa-onnx-offline wrote");
  auto line = last_nonblank_line(ran->out);
  if (!line) co_return fail(unreadable);
  auto parsed = json::parse(*line);
  if (!parsed || !parsed->is_object()) co_return fail(unreadable);
  auto it = parsed->find("text");
  if (it == parsed->end() || !it->is_string()) co_return fail(unreadable);
  co_return clean_transcript_text(it->get<std::string>());
}

std::string transcription_url(std::string_view address) {
  std::string url(address);
  while (url.ends_with('/')) url.pop_back();
  if (!url.ends_with("/audio/transcriptions")) url += "/audio/transcriptions";
  return url;
}

std::string endpoint_curl_config(const std::string& url, const std::optional<std::string>& key,
                                 const std::string& model, const std::string& language) {
  std::string config = fmt::format("url = {}\n", process::escape_curl_config_value(url));
  if (key) config += fmt::format("header = {}\n", process::escape_curl_config_value("Authorization: Bearer " + *key));
  config += fmt::format("form-string = {}\n", process::escape_curl_config_value("model=" + model));
  config += "form-string = \"response_format=json\"\n";
  if (language != "auto") {
    config += fmt::format("form-string = {}\n", process::escape_curl_config_value("language=" + whisper_language(language)));
  }
  config += "form = \"file=@in.wav;type=audio/wav\"\n";
  config += "noproxy = \"localhost,127.0.0.1,::1\"\n";
  return config;
}

Result<std::string> parse_endpoint_answer(std::string_view out) {
  std::size_t nl = out.rfind('\n');
  if (nl == std::string_view::npos) return fail(transcription_failed("the endpoint gave no answer"));
  std::string_view code = out.substr(nl + 1);
  if (code.starts_with('+')) code.remove_prefix(1);
  unsigned status = 0;
  if (code.empty() || code.size() > 5) return fail(transcription_failed("the endpoint gave no answer"));
  for (char c : code) {
    if (c < '0' || c > '9') return fail(transcription_failed("the endpoint gave no answer"));
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status > 65535) return fail(transcription_failed("the endpoint gave no answer"));
  if (status < 200 || status > 299) return fail(transcription_failed(fmt::format("the endpoint answered HTTP {}", status)));
  auto parsed = json::parse(out.substr(0, nl));
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("text");
    if (it != parsed->end() && it->is_string()) return std::string(text::trim(it->get_ref<const std::string&>()));
  }
  return fail(transcription_failed("could not read the endpoint's answer"));
}

rt::Task<Result<std::optional<std::string>>> read_endpoint_key(core::CorePtr core) {
  auto entries = vault::vault_entries_locked(*core);
  if (!entries) co_return std::unexpected(entries.error());
  bool listed = false;
  for (const auto& e : *entries) listed = listed || e.name == "VOICE_ENDPOINT";
  if (!listed) co_return std::optional<std::string>();
  auto reading = rt::run_blocking([core]() -> Result<std::optional<std::string>> {
    auto store = core->vault.snapshot();
    if (!store) return fail("no store");
    return store->get("VOICE_ENDPOINT");
  });
  auto key = co_await std::move(reading);
  if (!key) co_return fail(transcription_failed("could not read the key from the vault"));
  co_return std::move(*key);
}

rt::Task<Result<std::string>> transcribe_by_endpoint(core::CorePtr core, db::Settings settings, std::string wav,
                                                     std::string language, std::string path,
                                                     std::chrono::milliseconds limit) {
  if (!settings.voice_endpoint_url) co_return fail("Voice endpoint URL is not set");
  auto checked = db::check_voice_endpoint(*settings.voice_endpoint_url);
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) co_return fail("Voice endpoint URL is not set");
  auto reading = read_endpoint_key(core);
  auto key = co_await std::move(reading);
  if (!key) co_return std::unexpected(key.error());
  rt::register_secrets(*key);
  core::EngineTempFolder folder(kVoiceFolderPrefix);
  if (!folder) co_return fail(transcription_failed(kNoVoiceFolder));
  if (auto written = write_input_wav(folder.path(), wav); !written) co_return std::unexpected(written.error());
  std::string url = transcription_url(**checked);
  std::string config = endpoint_curl_config(url, *key, settings.voice_endpoint_model, language);
  auto curl = core::find_user_program("curl", path);
  if (!curl) co_return fail("curl not found");
  process::Command cmd = recogniser_command(*curl, folder.path(), path);
  auto seconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  cmd.args({"-q", "-sS", "--proto", url.starts_with("https://") ? "=https" : "=http", "--max-time",
            std::to_string(seconds), "--max-filesize", "4194304", "-w", "\n%{http_code}", "-K", "-"});
  process::RunOptions options;
  options.input = std::move(config);
  options.timeout = limit;
  auto running = process::run_async(std::move(cmd), std::move(options));
  auto ran = co_await std::move(running);
  if (!ran) co_return fail(transcription_failed("could not start curl"));
  if (ran->timed_out) co_return fail(transcription_failed("timed out"));
  if (!ran->status.success()) {
    std::string err = tidy_error_output(ran->err, folder.path());
    co_return fail(transcription_failed(err.empty() ? "curl stopped with an error" : err));
  }
  co_return parse_endpoint_answer(ran->out);
}

rt::Task<Result<std::string>> transcribe_locally(core::CorePtr core, db::Settings settings, std::string wav,
                                                 std::string language, std::string path,
                                                 std::chrono::milliseconds limit) {
  bool parakeet = settings.voice_engine == "parakeet";
  std::optional<std::string> program =
      parakeet ? find_sherpa_offline(core->data_dir, path) : find_whisper_cli(path);
  if (!program) co_return fail(parakeet ? "sherpa-onnx-offline not found" : "whisper-cli not found");
  const db::VoiceModel* model = resolve_voice_model(parakeet ? "parakeet" : "whisper-cli", settings.voice_model);
  if (!model) co_return fail("Unknown voice model");
  auto installed = installed_model_path(core->data_dir, *model);
  if (!installed) co_return fail("Model not downloaded");
  auto waiting = acquire_voice_gate(*core);
  auto permit = co_await std::move(waiting);
  if (!permit) co_return std::unexpected(permit.error());
  core::EngineTempFolder folder(kVoiceFolderPrefix);
  if (!folder) co_return fail(transcription_failed(kNoVoiceFolder));
  if (auto written = write_input_wav(folder.path(), wav); !written) co_return std::unexpected(written.error());
  if (parakeet) {
    auto run = run_sherpa_offline(*program, *installed, folder.path(), path, limit);
    co_return co_await std::move(run);
  }
  auto run = run_whisper_cli(*program, *installed, folder.path(), whisper_language(language), path, limit);
  co_return co_await std::move(run);
}

}  // namespace

rt::Task<Result<std::string>> whisper_cli_clip(std::string program, std::filesystem::path model, std::string language,
                                               std::string path, std::string wav, std::string prompt,
                                               std::chrono::milliseconds limit) {
  core::EngineTempFolder folder(kVoiceFolderPrefix);
  if (!folder) co_return fail(transcription_failed(kNoVoiceFolder));
  if (auto written = write_input_wav(folder.path(), wav); !written) co_return std::unexpected(written.error());
  auto run = run_whisper_cli(std::move(program), std::move(model), folder.path(), std::move(language), std::move(path),
                             limit, std::move(prompt));
  co_return co_await std::move(run);
}

Result<uint64_t> check_wav(std::string_view b) {
  const std::string invalid = "Invalid audio";
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail(invalid);
  std::size_t at = 12;
  bool have_fmt = false;
  for (;;) {
    if (b.size() < 8 || at > b.size() - 8) return fail(invalid);
    std::string_view id = b.substr(at, 4);
    uint64_t length = wav_u32(b, at + 4);
    std::size_t data = at + 8;
    std::size_t left = b.size() - data;
    if (id == "fmt ") {
      if (length < 16 || left < 16) return fail(invalid);
      if (wav_u16(b, data) != 1 || wav_u16(b, data + 2) != 1 || wav_u32(b, data + 4) != 16000 ||
          wav_u16(b, data + 14) != 16) {
        return fail("Audio must be 16 kHz mono 16-bit PCM");
      }
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return fail(invalid);
      uint64_t size = std::min<uint64_t>(length, left);
      if (size == 0) return fail("Audio is empty");
      uint64_t ms = size / 32;
      if (ms > 150000) return fail("Audio too long");
      return ms;
    }
    uint64_t next = data + length + (length % 2);
    if (next > b.size()) return fail(invalid);
    at = static_cast<std::size_t>(next);
  }
}

std::string clean_transcript_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(start, nl - start));
    if (line.ends_with('\r')) line.pop_back();
    for (std::size_t p; (p = line.find("[BLANK_AUDIO]")) != std::string::npos;) line.erase(p, 13);
    std::string_view kept = text::trim(line);
    if (!kept.empty()) {
      if (!out.empty()) out += ' ';
      out += kept;
    }
    start = nl + 1;
  }
  return out;
}

std::string tidy_error_output(std::string_view text, const std::optional<fs::path>& folder) {
  std::string s(text);
  if (folder && !folder->empty()) {
    const std::string dir = folder->string();
    for (std::size_t p = 0; (p = s.find(dir, p)) != std::string::npos;) {
      s.replace(p, dir.size(), "<tmp>");
      p += 5;
    }
  }
  s = rt::redact_secrets(text::trim(s));
  // The last 300 characters: step back over whole UTF-8 sequences.
  std::size_t count = 0, cut = s.size();
  while (cut > 0 && count < 300) {
    --cut;
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) ++count;
  }
  return std::string(text::trim(std::string_view(s).substr(cut)));
}

rt::Task<Result<TranscriptionResult>> transcribe_audio(core::CorePtr core, std::string audio,
                                                       std::optional<std::string> language,
                                                       std::chrono::milliseconds run_limit,
                                                       std::chrono::milliseconds endpoint_limit) {
  auto reading = rt::run_blocking([core] { return core::load_settings(*core); });
  auto settings = co_await std::move(reading);
  if (!settings) co_return std::unexpected(settings.error());
  if (settings->voice_engine == "off") co_return fail("Voice is off");
  std::string lang = language ? *language : settings->voice_language;
  if (!db::is_voice_language(lang)) co_return fail("Invalid voice language");
  if (audio.size() > 8000008) co_return fail("Audio too large");
  auto wav = crypto::base64_decode(audio);
  if (!wav) co_return fail("Invalid audio");
  if (wav->size() > 6000000) co_return fail("Audio too large");
  auto duration = check_wav(*wav);
  if (!duration) co_return std::unexpected(duration.error());
  std::string path = core->child_path.snapshot();
  Result<std::string> text;
  if (settings->voice_engine == "endpoint") {
    auto run = transcribe_by_endpoint(core, *settings, std::move(*wav), lang, path, endpoint_limit);
    text = co_await std::move(run);
  } else {
    auto run = transcribe_locally(core, *settings, std::move(*wav), lang, path, run_limit);
    text = co_await std::move(run);
  }
  if (!text) co_return std::unexpected(text.error());
  co_return TranscriptionResult{std::move(*text), settings->voice_engine, *duration};
}

rt::Task<dispatch::CommandReply> voice_transcribe_command(dispatch::CommandContext ctx, VoiceTranscribeRequest r) {
  auto run = transcribe_audio(ctx.core, std::move(r.audio), std::move(r.language), std::chrono::seconds(120),
                              std::chrono::seconds(60));
  auto result = co_await std::move(run);
  if (!result) co_return std::unexpected(result.error());
  Json out = Json::object();
  out["text"] = result->text;
  out["durationMs"] = result->duration_ms;
  out["engine"] = result->engine;
  co_return json::write(out);
}

}  // namespace pellakin::voice
