#include "desktop/src/voice/clone/spm_text.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/text/unicode/unicode.hpp"
#include "base/text/replace_all.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581, a space inside pieces

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    bool space = text::is_unicode_space(text::next_code_point(s, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool ends_alphanumeric(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  char32_t c = text::next_code_point(s, pos);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return text::is_alphabetic(c) || text::is_numeric(c);
}

enum class SpmNodeKind { unset, piece, unknown };

struct SpmNode {
  std::size_t prev = 0;
  float score = 0.0f;
  SpmNodeKind kind = SpmNodeKind::unset;
  uint32_t id = 0;
};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

NormalizedText normalize_tts_text(std::string_view input, bool remove_semicolons, bool pad_short) {
  std::string s(text::trim(input));
  std::ranges::replace(s, '\n', ' ');
  std::ranges::replace(s, '\r', ' ');
  while (s.find("  ") != std::string::npos) text::replace_all(s, "  ", " ");
  if (remove_semicolons) std::ranges::replace(s, ';', ',');
  const std::size_t words = count_words(s);
  if (!s.empty()) {
    std::size_t pos = 0;
    char32_t first = text::next_code_point(s, pos);
    s.replace(0, pos, text::full_upper_case(first));
    if (ends_alphanumeric(s)) s += '.';
  }
  if (pad_short && words < 5) s = fmt::format("        {}", s);
  return {std::move(s), words < 5 ? 3u : 1u};
}

std::vector<uint32_t> spm_tokenize(const TokenizerModel& model, std::string_view input) {
  if (input.empty()) return {};
  std::string s(kWordStart);
  for (char c : input) {
    if (c == ' ') s += kWordStart;
    else s += c;
  }
  std::vector<std::size_t> starts;  // p(0) .. p(L)
  for (std::size_t pos = 0; pos < s.size();) {
    starts.push_back(pos);
    text::next_code_point(s, pos);
  }
  const std::size_t chars = starts.size();
  starts.push_back(s.size());

  std::vector<SpmNode> nodes(chars + 1);
  nodes[0].kind = SpmNodeKind::unknown;  // reached; its kind is never read
  std::string key;
  for (std::size_t n = 0; n < chars; ++n) {
    if (nodes[n].kind == SpmNodeKind::unset) continue;
    bool single_char_piece = false;
    const std::size_t last = std::min(n + model.max_piece_chars, chars);
    for (std::size_t end = n + 1; end <= last; ++end) {
      key.assign(s, starts[n], starts[end] - starts[n]);
      auto it = model.encoding.find(key);
      if (it == model.encoding.end()) continue;
      if (end == n + 1) single_char_piece = true;
      float candidate = nodes[n].score + it->second.score;
      SpmNode& target = nodes[end];
      if (target.kind == SpmNodeKind::unset || target.score < candidate)
        target = {n, candidate, SpmNodeKind::piece, it->second.id};
    }
    if (!single_char_piece) {
      float candidate = nodes[n].score + model.unknown_score;
      SpmNode& target = nodes[n + 1];
      if (target.kind == SpmNodeKind::unset || target.score < candidate)
        target = {n, candidate, SpmNodeKind::unknown, 0};
    }
  }
  std::vector<uint32_t> ids;
  for (std::size_t at = chars; at != 0;) {
    const SpmNode& node = nodes[at];
    if (node.kind == SpmNodeKind::unset) break;
    if (node.kind == SpmNodeKind::piece) {
      ids.push_back(node.id);
    } else {
      for (std::size_t b = starts[at]; b > starts[node.prev]; --b)
        ids.push_back(model.byte_ids[static_cast<unsigned char>(s[b - 1])]);
    }
    at = node.prev;
  }
  std::ranges::reverse(ids);
  return ids;
}

std::string spm_decode(const TokenizerModel& model, const std::vector<uint32_t>& ids) {
  std::string bytes;
  for (uint32_t id : ids) {
    if (id >= model.pieces.size()) continue;
    const TokenizerPiece& piece = model.pieces[id];
    if (piece.kind == TokenizerPiece::Kind::text) bytes += piece.text;
    else if (piece.kind == TokenizerPiece::Kind::byte) bytes += static_cast<char>(piece.byte);
  }
  std::string out = text::lossy_utf8(bytes);
  text::replace_all(out, kWordStart, " ");
  if (out.starts_with(' ')) out.erase(0, 1);
  return out;
}

std::vector<uint32_t> mark_ids(const TokenizerModel& model, std::string_view marks) {
  std::vector<uint32_t> ids = spm_tokenize(model, marks);
  // Only the word-start mark the tokenizer puts in front is dropped: a vocabulary that joins it
  // to the first mark ("▁.") would otherwise lose that mark.
  auto bare = model.encoding.find(std::string(kWordStart));
  if (!ids.empty() && bare != model.encoding.end() && ids.front() == bare->second.id) ids.erase(ids.begin());
  return ids;
}

std::vector<TextChunk> split_by_marks(const TokenizerModel& model, std::string_view input,
                                      const std::vector<uint32_t>& marks) {
  std::vector<uint32_t> ids = spm_tokenize(model, input);
  if (ids.empty()) return {};
  std::vector<std::size_t> cuts{0};
  bool after_mark = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (std::ranges::find(marks, ids[i]) != marks.end()) {
      after_mark = true;
    } else {
      if (after_mark) cuts.push_back(i);
      after_mark = false;
    }
  }
  cuts.push_back(ids.size());
  std::vector<TextChunk> chunks;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    auto a = cuts[i], b = cuts[i + 1];
    if (a >= b) continue;
    std::vector<uint32_t> part(ids.begin() + static_cast<std::ptrdiff_t>(a), ids.begin() + static_cast<std::ptrdiff_t>(b));
    chunks.push_back({b - a, spm_decode(model, part)});
  }
  return chunks;
}

Result<std::vector<std::string>> plan_chunks(const TokenizerModel& model, const TextSettings& settings,
                                             std::string_view input) {
  const std::string clean =
      trimmed(normalize_tts_text(input, settings.remove_semicolons, settings.pad_with_spaces_for_short_inputs).text);
  const auto sentence_marks = mark_ids(model, kSentenceMarks);
  const auto clause_marks = mark_ids(model, kClauseMarks);
  std::vector<TextChunk> cut;
  for (auto& chunk : split_by_marks(model, clean, sentence_marks)) {
    if (chunk.token_count > settings.max_token_per_chunk) {
      auto parts = split_by_marks(model, trimmed(chunk.text), clause_marks);
      if (parts.size() >= 2) {
        std::ranges::move(parts, std::back_inserter(cut));
        continue;
      }
    }
    cut.push_back(std::move(chunk));
  }
  std::vector<std::string> plan;
  std::string current;
  uint64_t count = 0;
  for (const auto& chunk : cut) {
    if (current.empty()) {
      current = chunk.text;
      count = chunk.token_count;
      continue;
    }
    count += chunk.token_count;
    if (count > settings.max_token_per_chunk) {
      plan.push_back(trimmed(current));
      current = chunk.text;
      count = chunk.token_count;
    } else {
      current = fmt::format("{} {}", current, chunk.text);
    }
  }
  if (!trimmed(current).empty()) plan.push_back(trimmed(current));
  std::erase_if(plan, [](const std::string& t) { return t.empty(); });
  if (plan.empty()) return fail("there is nothing to say");
  return plan;
}

}  // namespace pellakin::desktop::voice::clone
