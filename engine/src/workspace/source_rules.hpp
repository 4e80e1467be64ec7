#pragma once
// Which tracked files the repository map lists, which of them are tests, and the top-level
// symbol one line of such a file defines. Pure functions; the patterns compile once.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::workspace {

enum class SourceLanguage { Rust, JsTs, Python, Go, ClassFamily, Ruby, CFamily };

struct SourceExtension {
  std::string_view extension;
  SourceLanguage language;
};

// In the order of the map's symbol search pathspecs.
extern const std::array<SourceExtension, 28> source_extensions;

bool keep_source_file(std::string_view path);
bool is_test_file(std::string_view path);
std::optional<SourceLanguage> language_for_extension(std::string_view extension);
std::optional<std::string> symbol_for_line(SourceLanguage language, std::string_view line);

}  // namespace pellakin::workspace
