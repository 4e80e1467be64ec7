#pragma once
// Lexical path helpers and small word tests shared by the command screening (and the rest of the
// engine). Nothing here touches the disk.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::approvals {

// Lexical normalisation: "." dropped, ".." removes the last kept component (never the root).
std::string normalize_path(std::string_view path);

// Equal when byte-equal or when their components are equal one by one.
bool path_eq(std::string_view a, std::string_view b);
// `path` begins with every component of `parent` (equal paths included).
bool path_starts_with(std::string_view path, std::string_view parent);
// `path` begins with every component of `parent` and is not equal to it.
bool is_strictly_inside(std::string_view path, std::string_view parent);
// Number of components, the root counting as one.
std::size_t path_component_count(std::string_view path);

// `base` joined with `rest`; an absolute `rest` replaces the base.
std::string join_path(std::string_view base, std::string_view rest);

// The part after the last "/" (the whole word without one; empty when it ends with "/").
std::string_view program_name(std::string_view word);

// A NAME=value word: a non-empty NAME of ASCII letters, digits and "_" before the first "=".
bool is_assignment_word(std::string_view word);

// The words that are empty or do not begin with "-".
std::vector<std::string_view> positional_words(std::span<const std::string> words);
// `s` equals one of the texts of the list.
inline bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Begins with "-" but not "--" and holds `letter`.
bool short_flag_has(std::string_view word, char letter);

}  // namespace pellakin::approvals
