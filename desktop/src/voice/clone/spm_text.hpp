#pragma once
// French narration text to token ids: the clean-up, the unigram tokenizer with byte fallback, and
// the plan that cuts a long text into chunks after punctuation.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/voice/clone/spm_model.hpp"

namespace pellakin::desktop::voice::clone {

struct TextSettings {
  bool remove_semicolons = false;
  bool pad_with_spaces_for_short_inputs = false;
  uint64_t max_token_per_chunk = 50;
};

struct NormalizedText {
  std::string text;
  uint64_t frames_after_eos_guess = 1;
};

struct TextChunk {
  uint64_t token_count = 0;
  std::string text;
};

inline constexpr std::string_view kSentenceMarks = ".!...?";
inline constexpr std::string_view kClauseMarks = ",;:";

NormalizedText normalize_tts_text(std::string_view text, bool remove_semicolons, bool pad_short);
std::vector<uint32_t> spm_tokenize(const TokenizerModel& model, std::string_view text);
std::string spm_decode(const TokenizerModel& model, const std::vector<uint32_t>& ids);
std::vector<uint32_t> mark_ids(const TokenizerModel& model, std::string_view marks);
std::vector<TextChunk> split_by_marks(const TokenizerModel& model, std::string_view text,
                                      const std::vector<uint32_t>& marks);
// The chunk texts to speak in order, or "there is nothing to say".
Result<std::vector<std::string>> plan_chunks(const TokenizerModel& model, const TextSettings& settings,
                                             std::string_view text);

}  // namespace pellakin::desktop::voice::clone
