#include "desktop/src/side_modes.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "desktop/src/agents/time_mcp_server.hpp"
#include "desktop/src/app.hpp"
#include "desktop/src/wav_reader.hpp"

namespace pellakin::desktop {
namespace {

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Standard input as consecutive little-endian floats; one to three trailing bytes are ignored.
Result<std::vector<float>> read_stdin_samples() {
  std::string bytes;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EBADF) break;  // closed: empty
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

Result<voice::Transcript> transcribe_from_args(const std::vector<std::string>& args) {
  auto model = voice::flag_value(args, "--model");
  if (!model) return std::unexpected("--model is required");
  auto models_root = voice::flag_value(args, "--models-root");
  if (!models_root) return std::unexpected("--models-root is required");
  std::optional<std::string> language = voice::flag_value(args, "--language");
  if (language && (language->empty() || *language == "auto")) language.reset();
  if (auto pcm = voice::flag_value(args, "--pcm")) {
    auto rate_text = voice::flag_value(args, "--rate");
    auto rate = rate_text ? parse_rate(*rate_text) : std::nullopt;
    if (!rate) return std::unexpected("--rate is required with --pcm");
    return voice::transcribe_recording_helper(*models_root, *model, *pcm, *rate, language);
  }
  Result<std::vector<float>> samples = std::unexpected(std::string());
  if (auto wav = voice::flag_value(args, "--wav")) samples = read_wav_16k_mono(*wav);
  else samples = read_stdin_samples();
  if (!samples) return std::unexpected(samples.error());
  float audio_s = static_cast<float>(samples->size()) / 16000.0f;
  return voice::transcribe_samples(*models_root, *model, *samples, audio_s, language);
}

}  // namespace

std::optional<uint32_t> parse_rate(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Json wire_json(const Result<voice::Transcript>& outcome) {
  Json wire = Json::object();
  wire["ok"] = outcome.has_value();
  if (outcome) {
    const auto& t = *outcome;
    Json transcript = Json::object();
    transcript["text"] = t.text;
    transcript["language"] = t.language ? Json(*t.language) : Json(nullptr);
    transcript["engine"] = t.engine;
    // The shortest text that reads back as the same 32-bit value, carried as that decimal.
    transcript["audio_s"] = std::stod(fmt::format("{}", t.audio_s));
    transcript["elapsed_ms"] = t.elapsed_ms;
    wire["transcript"] = std::move(transcript);
    wire["error"] = nullptr;
  } else {
    wire["transcript"] = nullptr;
    wire["error"] = outcome.error();
  }
  return wire;
}

int run_transcribe(const std::vector<std::string>& args) {
  auto outcome = transcribe_from_args(args);
  std::string line;
  try {
    line = json::write(wire_json(outcome));
  } catch (...) {
    line = R"({"ok":false})";
  }
  std::fputs(("RESULT " + line + "\n").c_str(), stdout);
  (void)std::fflush(stdout);
  return outcome ? 0 : 1;
}

int run_main(int argc, char** argv, const ShellFactory& make_shell) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (has_flag(args, "--mcp")) {
    auto data_dir = voice::flag_value(args, "--data-dir");
    agents::mcp_serve_stdio(agents::mcp_time_paths(data_dir), std::cin, std::cout);
    return 0;
  }
  if (has_flag(args, "--transcribe")) return run_transcribe(args);
  if (has_flag(args, "--video-transcribe")) return voice::video_transcribe_helper(args);
  return run_app(std::vector<std::string>(argv, argv + argc), make_shell);
}

}  // namespace pellakin::desktop
