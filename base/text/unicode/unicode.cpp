#include "base/text/unicode/unicode.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <vector>

namespace pellakin::text {
namespace {

bool unicode_all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::u16string unicode_utf16_of(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::string unicode_utf8_of(const std::u16string& s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return {};
  return out;
}

}  // namespace

std::string to_nfc(std::string_view s) {
  if (unicode_all_ascii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::string(s);
  std::u16string source = unicode_utf16_of(s);
  if (unorm2_isNormalized(nfc, source.data(), static_cast<int32_t>(source.size()), &status) && U_SUCCESS(status)) {
    return unicode_utf8_of(source);
  }
  status = U_ZERO_ERROR;
  int32_t length = unorm2_normalize(nfc, source.data(), static_cast<int32_t>(source.size()), nullptr, 0, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(nfc, source.data(), static_cast<int32_t>(source.size()), out.data(), length, &status);
  if (U_FAILURE(status)) return std::string(s);
  return unicode_utf8_of(out);
}

std::vector<std::size_t> grapheme_cluster_ends(std::string_view s) {
  std::vector<std::size_t> ends;
  if (s.empty()) return ends;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  // The root locale's rules: the current cluster rules, the Indic conjunct rule among them.
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(it, text, &status);
  if (U_SUCCESS(status)) {
    for (int32_t at = ubrk_next(it); at != UBRK_DONE; at = ubrk_next(it)) ends.push_back(static_cast<std::size_t>(at));
  }
  if (it) ubrk_close(it);
  utext_close(text);
  if (!ends.empty() && ends.back() == s.size()) return ends;
  // Without ICU's answer every code point is a cluster of its own: never a cut inside one.
  ends.clear();
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    ends.push_back(static_cast<std::size_t>(i));
  }
  return ends;
}

std::string without_marks(std::string_view s) {
  if (unicode_all_ascii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  std::u16string source = unicode_utf16_of(s);
  if (U_FAILURE(status)) return unicode_utf8_of(source);
  int32_t length = unorm2_normalize(nfd, source.data(), static_cast<int32_t>(source.size()), nullptr, 0, &status);
  std::u16string decomposed(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(nfd, source.data(), static_cast<int32_t>(source.size()), decomposed.data(), length, &status);
  if (U_FAILURE(status)) decomposed = source;
  std::u16string kept;
  kept.reserve(decomposed.size());
  for (int32_t i = 0; i < static_cast<int32_t>(decomposed.size());) {
    int32_t start = i;
    UChar32 c;
    U16_NEXT(decomposed.data(), i, static_cast<int32_t>(decomposed.size()), c);
    if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;
    kept.append(decomposed, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return unicode_utf8_of(kept);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_numeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string full_upper_case(char32_t c) {
  std::u16string one;
  UChar unit[2];
  int32_t n = 0;
  UBool bad = false;
  U16_APPEND(unit, n, 2, static_cast<UChar32>(c), bad);
  if (bad) return "\xEF\xBF\xBD";
  one.assign(unit, unit + n);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian special casing.
  int32_t length = u_strToUpper(nullptr, 0, one.data(), n, "", &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strToUpper(out.data(), length, one.data(), n, "", &status);
  if (U_FAILURE(status)) return unicode_utf8_of(one);
  return unicode_utf8_of(out);
}

}  // namespace pellakin::text
