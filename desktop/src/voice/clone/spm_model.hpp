#pragma once
// A SentencePiece unigram model read from its protocol-buffer bytes, limited to the settings the
// tokenizer honours: byte fallback, "▁" in front of words, no mapping table, spaces kept.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice::clone {

struct TokenizerPiece {
  enum class Kind { text, byte, none };
  Kind kind = Kind::none;
  std::string text;    // a text piece's text
  uint8_t byte = 0;    // a byte piece's byte
};

struct EncodedPiece {
  uint32_t id = 0;
  float score = 0.0f;
};

struct TokenizerModel {
  std::vector<TokenizerPiece> pieces;  // by token id
  std::unordered_map<std::string, EncodedPiece> encoding;
  std::size_t max_piece_chars = 0;
  std::array<uint32_t, 256> byte_ids{};
  float unknown_score = 0.0f;
};

Result<TokenizerModel> load_tokenizer_model(std::string_view bytes);

}  // namespace pellakin::desktop::voice::clone
