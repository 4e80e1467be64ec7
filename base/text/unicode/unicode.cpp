#include "base/text/unicode/unicode.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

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

}  // namespace pellakin::text
