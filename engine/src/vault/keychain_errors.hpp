#pragma once
// What a failed secret-store read or write says, whichever back-end holds the secrets.

namespace pellakin::vault {

inline constexpr const char* kKeychainReadError = "Could not read from the keychain";
inline constexpr const char* kKeychainWriteError = "Could not write to the keychain";

}  // namespace pellakin::vault
