#pragma once
// A text written as a template argument (`key<"coding.worktreesDir">`): its characters are part
// of the type, so a constant made from it can view them for the whole program.
#include <cstddef>
#include <string_view>

namespace pellakin::text {

template <std::size_t N>
struct Literal {
  char text[N]{};
  constexpr Literal(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  // Without the closing NUL.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace pellakin::text
