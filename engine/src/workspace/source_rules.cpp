#include "engine/src/workspace/source_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::workspace {

using enum SourceLanguage;

const std::array<SourceExtension, 28> source_extensions = {{
    {"rs", Rust},           {"ts", JsTs},           {"tsx", JsTs},          {"mts", JsTs},
    {"cts", JsTs},          {"js", JsTs},           {"jsx", JsTs},          {"mjs", JsTs},
    {"cjs", JsTs},          {"py", Python},         {"go", Go},             {"java", ClassFamily},
    {"kt", ClassFamily},    {"kts", ClassFamily},   {"swift", ClassFamily}, {"scala", ClassFamily},
    {"cs", ClassFamily},    {"rb", Ruby},           {"c", CFamily},         {"h", CFamily},
    {"cc", CFamily},        {"cpp", CFamily},       {"cxx", CFamily},       {"hpp", CFamily},
    {"hh", CFamily},        {"hxx", CFamily},       {"m", CFamily},         {"mm", CFamily},
}};

namespace {

constexpr std::string_view generated_suffixes[] = {".min.js",  ".min.mjs",      ".bundle.js",     ".pb.go", "_pb2.py",
                                                    "_pb2_grpc.py", ".pb.h",   ".pb.cc",        ".g.dart",
                                                    ".generated.ts", ".generated.js", ".gen.go", ".d.ts"};
constexpr std::string_view skipped_folders[] = {
    "node_modules", "vendor", "vendored", "third_party", "third-party", "external", "dist",
    "build",        "out",    "target",   "generated",   "__generated__", "gen",   ".next",
    ".nuxt",        "coverage", "Pods",   "DerivedData", ".pellakin"};
constexpr std::string_view test_folders[] = {"test", "tests", "spec", "specs", "testdata", "__tests__"};
constexpr std::string_view never_function_names[] = {"if",     "else", "while", "for",   "return",
                                                     "switch", "do",   "case",  "sizeof", "defined"};

template <std::size_t N>
bool listed_in(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Each folder component of the path (the parts before the file name).
template <class F>
bool any_folder(std::string_view path, F f) {
  std::size_t pos = 0;
  for (std::size_t slash; (slash = path.find('/', pos)) != std::string_view::npos; pos = slash + 1) {
    if (f(path.substr(pos, slash - pos))) return true;
  }
  return false;
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct SymbolPatterns {
  Regex rust_item, rust_macro, js_decl, js_export, python, go_method, go_decl, class_family, ruby, c_type, c_function;
};

const SymbolPatterns& symbol_patterns() {
  // Unicode \w, \s and \b, "$" only at the end of the line; built by the first caller.
  static const auto* patterns = [] {
    const RegexOptions o{.ucp = true, .dollar_endonly = true};
    return new SymbolPatterns{
        Regex::fixed(R"(^(?:pub(?:\([^)]*\))?\s+)?(?:(?:const|async|unsafe|extern\s+"[^"]*")\s+)*(fn|struct|enum|trait|type|union|mod)\s+([A-Za-z_][A-Za-z0-9_]*))", o),
        Regex::fixed(R"(^macro_rules!\s*([A-Za-z_][A-Za-z0-9_]*))", o),
        Regex::fixed(R"(^(?:export\s+)?(?:default\s+)?(?:declare\s+)?(?:abstract\s+)?(?:async\s+)?(?:function\s*\*?|class|interface|type|enum|const\s+enum|namespace)\s+([A-Za-z_$][\w$]*))", o),
        Regex::fixed(R"(^export\s+(?:declare\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*))", o),
        Regex::fixed(R"(^(?:async\s+)?(?:def|class)\s+([A-Za-z_]\w*))", o),
        Regex::fixed(R"(^func\s+\(\s*(?:[A-Za-z_]\w*\s+)?\*?\s*([A-Za-z_]\w*)(?:\[[^\]]*\])?\s*\)\s*([A-Za-z_]\w*))", o),
        Regex::fixed(R"(^(?:func|type)\s+([A-Za-z_]\w*))", o),
        Regex::fixed(R"(^(?:@\w+\s+)*(?:(?:public|private|protected|internal|open|final|abstract|sealed|data|static|enum|annotation|inline|value|fileprivate|override|partial|export|case)\s+)*(?:class|interface|enum|record|object|struct|protocol|extension|fun|func|actor|typealias|trait)\s+(?:<[^>]*>\s*)?([A-Za-z_][\w.]*))", o),
        Regex::fixed(R"(^\s{0,2}(?:def|class|module)\s+((?:self\.)?[A-Za-z_][\w:.]*[?!=]?))", o),
        Regex::fixed(R"(^(?:typedef\s+)?(?:struct|class|enum(?:\s+class)?|union|namespace)\s+([A-Za-z_]\w*)\s*(?:[:{]|final\b|$))", o),
        Regex::fixed(R"(^[A-Za-z_][\w:<>,*&\s]*?[\s*&]([A-Za-z_~][\w:~]*)\s*\([^;]*$)", o),
    };
  }();
  return *patterns;
}

std::optional<std::string> group_of(const Regex& re, std::string_view line, std::size_t group) {
  auto m = re.find(line);
  if (!m || group >= m->groups.size() || !m->groups[group]) return std::nullopt;
  return std::string(m->group(line, group));
}

}  // namespace

bool keep_source_file(std::string_view path) {
  if (path.empty() || path.find('\n') != std::string_view::npos) return false;
  const std::string_view name = file_name_of(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || !language_for_extension(name.substr(dot + 1))) return false;
  const std::string lower = text::ascii_lower(name);
  for (auto suffix : generated_suffixes) {
    if (std::string_view(lower).ends_with(suffix)) return false;
  }
  return !any_folder(path, [](std::string_view part) { return listed_in(part, skipped_folders); });
}

bool is_test_file(std::string_view path) {
  if (any_folder(path, [](std::string_view part) { return listed_in(part, test_folders); })) return true;
  const std::string_view name = file_name_of(path);
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() == 4 && stem == "Test") return true;
  if (stem.size() >= 5 && (stem.starts_with("test_") || stem.ends_with("_test") || stem.ends_with("_spec") ||
                           stem.ends_with("Test") || stem.ends_with("Tests"))) {
    return true;
  }
  if (stem.size() >= 6 && stem.ends_with("_tests")) return true;
  return name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos;
}

std::optional<SourceLanguage> language_for_extension(std::string_view extension) {
  for (const auto& row : source_extensions) {
    if (row.extension == extension) return row.language;
  }
  return std::nullopt;
}

std::optional<std::string> symbol_for_line(SourceLanguage language, std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::size_t first_end = 0;
  const char32_t first = text::next_code_point(line, first_end);
  if (language != Ruby && text::is_unicode_space(first)) return std::nullopt;
  const auto& p = symbol_patterns();
  switch (language) {
    case Rust: {
      if (auto m = p.rust_item.find(line)) {
        const std::string_view kind = m->group(line, 1), name = m->group(line, 2);
        if (kind == "mod" && (text::trim_end(line).ends_with(';') || name == "tests")) return std::nullopt;
        return std::string(name);
      }
      if (auto name = group_of(p.rust_macro, line, 1)) return *name + "!";
      return std::nullopt;
    }
    case JsTs:
      if (auto name = group_of(p.js_decl, line, 1)) return name;
      return group_of(p.js_export, line, 1);
    case Python:
      return group_of(p.python, line, 1);
    case Go:
      if (auto m = p.go_method.find(line)) return fmt::format("{}.{}", m->group(line, 1), m->group(line, 2));
      return group_of(p.go_decl, line, 1);
    case ClassFamily:
      return group_of(p.class_family, line, 1);
    case Ruby:
      return group_of(p.ruby, line, 1);
    case CFamily: {
      if (line.front() == '#') return std::nullopt;
      if (auto name = group_of(p.c_type, line, 1)) return name;
      auto candidate = group_of(p.c_function, line, 1);
      if (!candidate) return std::nullopt;
      std::size_t end = 0;
      while (end < line.size()) {
        std::size_t next = end;
        if (text::is_unicode_space(text::next_code_point(line, next))) break;
        end = next;
      }
      const std::string_view first_word = line.substr(0, end);
      if (listed_in(*candidate, never_function_names) || listed_in(first_word, never_function_names) ||
          first_word == "typedef") {
        return std::nullopt;
      }
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace pellakin::workspace
