#pragma once
// Every operation that can fail returns Result<T>: the value, or the one sentence the user sees.
#include <expected>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace pellakin {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

template <class... Args>
std::unexpected<std::string> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pellakin
