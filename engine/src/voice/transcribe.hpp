#pragma once
// One recorded clip to text: whisper-cli, sherpa-onnx-offline or an OpenAI-style endpoint.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::voice {

struct TranscriptionResult {
  std::string text;
  std::string engine;  // the `voice.engine` value as stored
  uint64_t duration_ms = 0;
};

// The clip's length in ms from its data chunk, or why the WAV file is refused.
Result<uint64_t> check_wav(std::string_view file);

rt::Task<Result<TranscriptionResult>> transcribe_audio(core::CorePtr core, std::string audio,
                                                       std::optional<std::string> language,
                                                       std::chrono::milliseconds run_limit,
                                                       std::chrono::milliseconds endpoint_limit);

struct VoiceTranscribeRequest {
  std::string audio;
  std::optional<std::string> language;
};
inline constexpr auto voice_transcribe_args = dispatch::arg_fields<VoiceTranscribeRequest>({
    dispatch::arg<&VoiceTranscribeRequest::audio>("audio"),
    dispatch::arg<&VoiceTranscribeRequest::language>("language", dispatch::TextUse::argument),
});
rt::Task<dispatch::CommandReply> voice_transcribe_command(dispatch::CommandContext ctx, VoiceTranscribeRequest r);

// One clip through whisper-cli in a temporary folder of its own, without waiting for the voice
// engine's gate (the wake check's fallback); the prompt is passed when not empty.
rt::Task<Result<std::string>> whisper_cli_clip(std::string program, std::filesystem::path model, std::string language,
                                               std::string path, std::string wav, std::string prompt,
                                               std::chrono::milliseconds limit);

// Lines without "[BLANK_AUDIO]", trimmed, empty ones dropped, joined by one blank.
std::string clean_transcript_text(std::string_view text);
// The folder's path shown as "<tmp>", trimmed, secrets redacted, the last 300 characters.
std::string tidy_error_output(std::string_view text, const std::optional<std::filesystem::path>& folder);

}  // namespace pellakin::voice
