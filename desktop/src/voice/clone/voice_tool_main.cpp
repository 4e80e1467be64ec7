// corvessa-voice-tool: speaks, loads and tokenizes with a French voice bundle from the command
// line. An error prints its text and exits 1 without writing anything.
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/fs/files.hpp"
#include "desktop/src/voice/clone/thread_count.hpp"
#include "desktop/src/voice/clone/fr_generate.hpp"
#include "desktop/src/voice/clone/npy.hpp"
#include "desktop/src/voice/clone/voice_bundle.hpp"
#include "desktop/src/voice/clone/wav_clip.hpp"

namespace {

using namespace pellakin;
using namespace pellakin::desktop::voice::clone;

constexpr const char* kVoiceToolUsage =
    "usage: corvessa-voice-tool fr-generate --bundle DIR --voice V.npy --seed N --text T --out O.wav\n"
    "       corvessa-voice-tool load-bundle DIR\n"
    "       corvessa-voice-tool tokenize (--bundle DIR | --tokenizer FILE) --text T\n";

Result<std::map<std::string, std::string>> tool_options(int argc, char** argv, int from) {
  std::map<std::string, std::string> options;
  for (int i = from; i < argc; i += 2) {
    std::string key = argv[i];
    if (!key.starts_with("--") || i + 1 >= argc) return failf("unexpected argument {}", key);
    options[key.substr(2)] = argv[i + 1];
  }
  return options;
}

Result<std::string> tool_option(const std::map<std::string, std::string>& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return failf("missing --{}", key);
  return it->second;
}

Result<FloatArray> read_voice_file(const std::string& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto npy = read_npy_f32(*bytes);
  if (!npy) return std::unexpected(npy.error());
  FloatArray voice;
  for (uint64_t d : npy->shape) {
    if (d > static_cast<uint64_t>(INT64_MAX)) return fail("bad shape");
    voice.shape.push_back(static_cast<int64_t>(d));
  }
  voice.data = std::move(npy->data);
  return voice;
}

Status fr_generate_command(const std::map<std::string, std::string>& options) {
  auto folder = tool_option(options, "bundle");
  auto voice_path = tool_option(options, "voice");
  auto seed_text = tool_option(options, "seed");
  auto text = tool_option(options, "text");
  auto out = tool_option(options, "out");
  for (const auto* r : {&folder, &voice_path, &seed_text, &text, &out})
    if (!*r) return std::unexpected(r->error());
  uint64_t seed = 0;
  try {
    std::size_t used = 0;
    seed = std::stoull(*seed_text, &used);
    if (used != seed_text->size()) throw std::invalid_argument("seed");
  } catch (const std::exception&) {
    return failf("the seed {} is not a whole number", *seed_text);
  }
  auto bundle = load_voice_bundle(*folder, desktop::voice::clone::voice_thread_count());
  if (!bundle) return std::unexpected(bundle.error());
  auto voice = read_voice_file(*voice_path);
  if (!voice) return std::unexpected(voice.error());
  auto conditioning = prepend_bos_before_voice(bundle->bos_before_voice, *voice);
  if (!conditioning) return std::unexpected(conditioning.error());
  auto samples = fr_generate(*bundle, *conditioning, *text, seed);
  if (!samples) return std::unexpected(samples.error());
  return fs::write_file_atomic(*out, encode_wav_clip(*samples, bundle->meta.sample_rate), 0644);
}

Status load_bundle_command(const std::string& folder) {
  auto bundle = load_voice_bundle(folder, desktop::voice::clone::voice_thread_count());
  if (!bundle) return std::unexpected(bundle.error());
  std::string states;
  for (const auto& name : bundle->main_state_outputs) states += " " + name;
  std::string mimi_states;
  for (const auto& name : bundle->mimi_state_outputs) mimi_states += " " + name;
  fmt::print("sample_rate {}\npieces {}\nbos {}\nconditioning {}\neos {}\nflow {}\naudio {}\nconditioner {}\n"
             "main_states{}\nmimi_states{}\n",
             bundle->meta.sample_rate, bundle->tokenizer.pieces.size(), bundle->bos_before_voice ? "yes" : "no",
             bundle->main_conditioning_output, bundle->main_eos_output, bundle->flow_output,
             bundle->mimi_audio_output, bundle->conditioner_output, states, mimi_states);
  return {};
}

Status tokenize_command(const std::map<std::string, std::string>& options) {
  auto text = tool_option(options, "text");
  if (!text) return std::unexpected(text.error());
  std::string file;
  if (auto it = options.find("tokenizer"); it != options.end()) {
    file = it->second;
  } else {
    auto folder = tool_option(options, "bundle");
    if (!folder) return std::unexpected(folder.error());
    file = *folder + "/tokenizer.model";
  }
  auto bytes = fs::read_file(file);
  if (!bytes) return failf("could not read the tokenizer: {}", bytes.error());
  auto model = load_tokenizer_model(*bytes);
  if (!model) return std::unexpected(model.error());
  std::string line;
  for (uint32_t id : spm_tokenize(*model, *text)) line += fmt::format("{}{}", line.empty() ? "" : " ", id);
  fmt::print("{}\n", line);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kVoiceToolUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  Status result;
  if (command == "load-bundle" && argc == 3) {
    result = load_bundle_command(argv[2]);
  } else if (command == "fr-generate" || command == "tokenize") {
    auto options = tool_options(argc, argv, 2);
    if (!options) result = std::unexpected(options.error());
    else result = command == "tokenize" ? tokenize_command(*options) : fr_generate_command(*options);
  } else {
    std::fputs(kVoiceToolUsage, stderr);
    return 2;
  }
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  return 0;
}
