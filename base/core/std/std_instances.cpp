// The members libstdc++'s shared library does not hold (newer than C++17); the rest resolve to it.
#include "base/core/std/std_instances.hpp"

#include <string_view>

#if !defined(__SANITIZE_THREAD__)
template bool std::string::starts_with(std::string_view) const noexcept;
template bool std::string::starts_with(char) const noexcept;
template bool std::string::starts_with(const char*) const noexcept;
template bool std::string::ends_with(std::string_view) const noexcept;
template bool std::string::ends_with(char) const noexcept;
template bool std::string::ends_with(const char*) const noexcept;
template bool std::string::contains(std::string_view) const noexcept;
template bool std::string::contains(char) const noexcept;
template bool std::string::contains(const char*) const noexcept;
#endif
