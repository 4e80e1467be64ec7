#pragma once
// SHA-1, for git's object ids only (it names objects; it is no security hash).
#include <string>
#include <string_view>

namespace pellakin::crypto {

// Lower-case hexadecimal of the digest (40 digits).
std::string sha1_hex(std::string_view bytes);

}  // namespace pellakin::crypto
