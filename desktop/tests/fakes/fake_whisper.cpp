// A stand-in libwhisper.so: the calls the transcriber makes, answering from the script.
#include <cstring>
#include <string>
#include <vector>

#include "desktop/src/speech/speech_c_api.hpp"
#include "desktop/tests/fakes/fake_speech_script.hpp"

struct whisper_context {
  std::string path;
};
struct whisper_state {
  std::string text;
  int lang_id = -1;
  std::vector<fake_speech::FakeToken> tokens;
};

namespace {
std::vector<std::string>& fake_languages() {
  static std::vector<std::string> langs;
  return langs;
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* whisper_version() { return fake_speech::version("whisper"); }

__attribute__((visibility("default"))) whisper_context_params whisper_context_default_params() {
  whisper_context_params p{};
  p.use_gpu = true;
  p.dtw_n_top = -1;
  return p;
}

__attribute__((visibility("default"))) whisper_context* whisper_init_from_file_with_params_no_state(
    const char* path, whisper_context_params) {
  fake_speech::print_load_noise();
  if (!fake_speech::file_exists(path)) return nullptr;
  return new whisper_context{path};
}

__attribute__((visibility("default"))) void whisper_free(whisper_context* ctx) { delete ctx; }
__attribute__((visibility("default"))) whisper_state* whisper_init_state(whisper_context*) { return new whisper_state; }
__attribute__((visibility("default"))) void whisper_free_state(whisper_state* s) { delete s; }

__attribute__((visibility("default"))) whisper_full_params whisper_full_default_params(whisper_sampling_strategy s) {
  whisper_full_params p{};
  p.strategy = s;
  p.n_threads = 4;
  p.language = "en";  // as the real library: English unless told otherwise
  p.print_progress = true;
  p.print_timestamps = true;
  p.greedy.best_of = 5;
  return p;
}

__attribute__((visibility("default"))) int whisper_full_with_state(whisper_context*, whisper_state* state,
                                                                   whisper_full_params p, const float*, int n) {
  fake_speech::log_call({{"call", "whisper_full"},
                         {"samples", n},
                         {"language", p.language ? nlohmann::json(p.language) : nlohmann::json(nullptr)},
                         {"initial_prompt", p.initial_prompt ? nlohmann::json(p.initial_prompt) : nlohmann::json(nullptr)},
                         {"token_timestamps", p.token_timestamps},
                         {"n_threads", p.n_threads}});
  auto piece = fake_speech::next_piece();
  if (int fail = piece.value("fail", 0)) return fail;
  state->text = piece.value("text", std::string());
  state->tokens = fake_speech::piece_tokens(piece);
  // As the real library: the text tags come first, a timestamp token last.
  state->tokens.insert(state->tokens.begin(), {"[_BEG_]", 0, 0, 1.0f});
  state->tokens.push_back({"<|endoftext|>", 0, 0, 1.0f});
  std::string lang = p.language ? p.language : piece.value("lang", std::string());
  state->lang_id = -1;
  if (!lang.empty()) {
    auto& langs = fake_languages();
    langs.push_back(lang);
    state->lang_id = static_cast<int>(langs.size() - 1);
  }
  return 0;
}

__attribute__((visibility("default"))) int whisper_full_n_segments_from_state(whisper_state* s) {
  return s->text.empty() ? 0 : 1;
}
__attribute__((visibility("default"))) const char* whisper_full_get_segment_text_from_state(whisper_state* s, int) {
  return s->text.c_str();
}
constexpr int32_t kFakeEot = 50257;
__attribute__((visibility("default"))) int whisper_full_n_tokens_from_state(whisper_state* s, int) {
  return static_cast<int>(s->tokens.size());
}
__attribute__((visibility("default"))) whisper_token_data whisper_full_get_token_data_from_state(whisper_state* s, int,
                                                                                                int i) {
  whisper_token_data d{};
  const auto& t = s->tokens[static_cast<std::size_t>(i)];
  d.id = t.text == "<|endoftext|>" ? kFakeEot + 1 : i;
  d.p = t.p;
  d.t0 = static_cast<int64_t>(t.start_ms / 10);
  d.t1 = static_cast<int64_t>(t.end_ms / 10);
  return d;
}
__attribute__((visibility("default"))) const char* whisper_full_get_token_text_from_state(whisper_context*,
                                                                                         whisper_state* s, int, int i) {
  return s->tokens[static_cast<std::size_t>(i)].text.c_str();
}
__attribute__((visibility("default"))) int32_t whisper_token_eot(whisper_context*) { return kFakeEot; }
__attribute__((visibility("default"))) int whisper_full_lang_id_from_state(whisper_state* s) { return s->lang_id; }
__attribute__((visibility("default"))) const char* whisper_lang_str(int id) {
  auto& langs = fake_languages();
  return id >= 0 && static_cast<std::size_t>(id) < langs.size() ? langs[static_cast<std::size_t>(id)].c_str() : nullptr;
}

}  // extern "C"
