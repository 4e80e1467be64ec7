#include "desktop/src/voice/clone/spm_model.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

struct ProtoField {
  uint64_t number = 0;
  unsigned wire = 0;
  uint64_t value = 0;       // varint, or the 32-bit word
  std::string_view bytes;   // wire type 2
};

using ProtoMessage = std::vector<ProtoField>;

Result<uint64_t> proto_varint(std::string_view in, std::size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return fail("tokenizer file is cut short");
    auto b = static_cast<unsigned char>(in[pos++]);
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return fail("tokenizer file has a bad number");
}

Result<ProtoMessage> proto_fields(std::string_view in) {
  ProtoMessage fields;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto key = proto_varint(in, pos);
    if (!key) return std::unexpected(key.error());
    ProtoField f;
    f.number = *key >> 3;
    f.wire = static_cast<unsigned>(*key & 7);
    switch (f.wire) {
      case 0: {
        auto v = proto_varint(in, pos);
        if (!v) return std::unexpected(v.error());
        f.value = *v;
        break;
      }
      case 1:
        if (in.size() - pos < 8) return fail("tokenizer file is cut short");
        pos += 8;
        continue;  // not kept
      case 2: {
        auto n = proto_varint(in, pos);
        if (!n) return std::unexpected(n.error());
        if (*n > in.size() - pos) return fail("tokenizer file is cut short");
        f.bytes = in.substr(pos, static_cast<std::size_t>(*n));
        pos += static_cast<std::size_t>(*n);
        break;
      }
      case 5: {
        if (in.size() - pos < 4) return fail("tokenizer file is cut short");
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= uint32_t(static_cast<unsigned char>(in[pos + i])) << (8 * i);
        pos += 4;
        f.value = w;
        break;
      }
      default:
        return fail("tokenizer file has an unknown field kind");
    }
    fields.push_back(f);
  }
  return fields;
}

// The last occurrence of a field with the expected wire type.
const ProtoField* proto_last(const ProtoMessage& m, uint64_t number, unsigned wire) {
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->number == number && it->wire == wire) return &*it;
  }
  return nullptr;
}

Result<ProtoMessage> proto_sub_message(const ProtoMessage& m, uint64_t number) {
  const ProtoField* f = proto_last(m, number, 2);
  if (!f) return ProtoMessage{};
  return proto_fields(f->bytes);
}

// "<0x" + hex from 0 to 255 (leading zeros allowed) + ">".
std::optional<uint8_t> byte_piece_value(std::string_view text) {
  if (!text.starts_with("<0x") || !text.ends_with(">") || text.size() < 5) return std::nullopt;
  std::string_view hex = text.substr(3, text.size() - 4);
  unsigned v = 0;
  for (char c : hex) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

Status check_tokenizer_settings(const ProtoMessage& trainer, const ProtoMessage& normalizer) {
  if (auto f = proto_last(trainer, 3, 0); f && f->value != 1) return fail("tokenizer is not a unigram model");
  if (auto f = proto_last(trainer, 24, 0); f && f->value != 0)
    return fail("tokenizer puts spaces after words, which is not supported");
  if (auto f = proto_last(trainer, 35, 0); !f || f->value == 0)
    return fail("tokenizer has no byte fallback, which is not supported");
  constexpr const char* kSpaces = "tokenizer space settings are not supported";
  if (normalizer.empty()) return fail(kSpaces);
  if (auto f = proto_last(normalizer, 2, 2); f && !f->bytes.empty())
    return fail("tokenizer has its own text clean-up table, which is not supported");
  auto add_dummy_prefix = proto_last(normalizer, 3, 0);
  auto remove_extra_spaces = proto_last(normalizer, 4, 0);
  auto escape_spaces = proto_last(normalizer, 5, 0);
  if ((add_dummy_prefix && add_dummy_prefix->value == 0) || !remove_extra_spaces || remove_extra_spaces->value != 0 ||
      (escape_spaces && escape_spaces->value == 0))
    return fail(kSpaces);
  return {};
}

}  // namespace

Result<TokenizerModel> load_tokenizer_model(std::string_view bytes) {
  auto model = proto_fields(bytes);
  if (!model) return std::unexpected(model.error());
  auto trainer = proto_sub_message(*model, 2);
  if (!trainer) return std::unexpected(trainer.error());
  auto normalizer = proto_sub_message(*model, 3);
  if (!normalizer) return std::unexpected(normalizer.error());
  if (auto ok = check_tokenizer_settings(*trainer, *normalizer); !ok) return std::unexpected(ok.error());
  uint64_t unknown_id = 0;
  if (auto f = proto_last(*trainer, 40, 0)) unknown_id = f->value;
  if (unknown_id > std::numeric_limits<uint32_t>::max()) return fail("tokenizer unknown id is too big");

  TokenizerModel out;
  std::array<bool, 256> have_byte{};
  float lowest = std::numeric_limits<float>::max();
  bool any_finite_text_score = false;
  uint32_t id = 0;
  for (const auto& field : *model) {
    if (field.number != 1 || field.wire != 2) continue;
    auto piece_fields = proto_fields(field.bytes);
    if (!piece_fields) return std::unexpected(piece_fields.error());
    TokenizerPiece piece;
    std::string_view text;
    if (auto f = proto_last(*piece_fields, 1, 2)) text = f->bytes;
    float score = 0.0f;
    if (auto f = proto_last(*piece_fields, 2, 5)) score = std::bit_cast<float>(static_cast<uint32_t>(f->value));
    uint64_t kind = 1;
    if (auto f = proto_last(*piece_fields, 3, 0)) kind = f->value;
    if (!text::is_valid_utf8(text)) return fail("tokenizer piece is not text");
    if (kind == 1) {
      piece.kind = TokenizerPiece::Kind::text;
      piece.text = std::string(text);
      if (!std::isnan(score)) lowest = std::min(lowest, score);
      if (std::isfinite(score)) any_finite_text_score = true;
      out.max_piece_chars = std::max(out.max_piece_chars, text::char_count(text));
      if (!out.encoding.emplace(piece.text, EncodedPiece{id, score}).second)
        return fail("tokenizer has the same piece twice");
    } else if (kind == 2 || kind == 3) {
      piece.kind = TokenizerPiece::Kind::none;
    } else if (kind == 6) {
      auto value = byte_piece_value(text);
      if (!value) return fail("tokenizer byte piece is malformed");
      piece.kind = TokenizerPiece::Kind::byte;
      piece.byte = *value;
      out.byte_ids[*value] = id;
      have_byte[*value] = true;
    } else {
      return fail("tokenizer has a piece kind that is not supported");
    }
    out.pieces.push_back(std::move(piece));
    ++id;
  }
  // Text pieces that all score infinite or NaN would leave byte ids cheaper than every piece.
  if (out.encoding.empty() || !any_finite_text_score || unknown_id >= out.pieces.size())
    return fail("tokenizer has no pieces");
  for (bool have : have_byte) {
    if (!have) return fail("tokenizer is missing byte pieces");
  }
  out.unknown_score = lowest - 10.0f;
  return out;
}

}  // namespace pellakin::desktop::voice::clone
