#pragma once
// Loading a recogniser from the speech libraries: Whisper through whisper.cpp, Parakeet through
// sherpa-onnx, both opened at run time from the speech library folder.
#include <filesystem>
#include <memory>

#include "base/core/result.hpp"
#include "desktop/src/voice/speech_models.hpp"

namespace pellakin::desktop::voice {

// CORVESSA_SPEECH_LIBS when set, else the "speech" folder beside the running executable.
std::filesystem::path speech_library_dir();

// The machine's parallelism capped at 4, or 2 when it cannot tell.
int parakeet_thread_count();

Result<std::unique_ptr<SpeechRecognizer>> load_whisper(const std::filesystem::path& model_file);
Result<std::unique_ptr<SpeechRecognizer>> load_parakeet(const std::filesystem::path& model_folder);

// The model's files checked against the catalogue, then its loader on <data_dir>/models/<id>.
Result<std::unique_ptr<SpeechRecognizer>> load_speech_engine(const std::filesystem::path& data_dir,
                                                             const SpeechModel& model);

}  // namespace pellakin::desktop::voice
