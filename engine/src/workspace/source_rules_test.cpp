#include "engine/src/workspace/source_rules.hpp"

#include <gtest/gtest.h>

namespace pellakin::workspace {
namespace {

TEST(SourceRules, KeepsListedSourceFilesOnly) {
  for (const char* kept : {"src/app.ts", "build.rs", "a/b/c.hpp"}) EXPECT_TRUE(keep_source_file(kept)) << kept;
  for (const char* dropped : {"src/app.TS", "src/types.d.ts", "web/app.min.js", "api/service_pb2.py", "node_modules/x/index.js",
                              "Pods/A/B.m", "a/.pellakin/b.rs", "README.md", "Foo.Bundle.JS", "Foo.Bundle.js", "", "a\nb.rs"}) {
    EXPECT_FALSE(keep_source_file(dropped)) << dropped;
  }
}

TEST(SourceRules, RecognisesTestFiles) {
  for (const char* t : {"tests/util.rs", "pkg/foo_test.go", "app/models/user_spec.rb", "src/FooTest.java", "src/FooTests.swift",
                        "Test.java", "lib/test_parser.py", "src/app.test.ts", "src/app.spec.js", "x/__tests__/a.js"}) {
    EXPECT_TRUE(is_test_file(t)) << t;
  }
  for (const char* n : {"src/tests.rs", "src/Testing.java", "src/contest.py"}) EXPECT_FALSE(is_test_file(n)) << n;
}

TEST(SourceRules, ReadsOneSymbolPerLine) {
  using enum SourceLanguage;
  struct Case {
    SourceLanguage language;
    const char* line;
    std::optional<std::string> symbol;
  };
  const Case cases[] = {
      {Rust, "pub(crate) async fn load(path: &Path)", "load"},
      {Rust, "pub mod api {", "api"},
      {Rust, "mod parser;", std::nullopt},
      {Rust, "mod tests {", std::nullopt},
      {Rust, "macro_rules! bail {", "bail!"},
      {Rust, "    fn inner()", std::nullopt},
      {Go, "func (s *Server[T]) Start(ctx context.Context) error {", "Server.Start"},
      {Go, "type Config struct {", "Config"},
      {JsTs, "export default async function main() {", "main"},
      {JsTs, "export const API_URL =", "API_URL"},
      {JsTs, "const x = 1", std::nullopt},
      {Python, "async def fetch(url):", "fetch"},
      {Python, "class Parser(Base):", "Parser"},
      {Python, "    def util():", std::nullopt},
      {ClassFamily, "public final class OrderService {", "OrderService"},
      {ClassFamily, "@Composable fun Screen() {", "Screen"},
      {ClassFamily, "data class User(", "User"},
      {Ruby, "  def self.call", "self.call"},
      {Ruby, "def valid?", "valid?"},
      {Ruby, "    def deep", std::nullopt},
      {CFamily, "#define MAX(a, b) ((a) > (b) ? (a) : (b))", std::nullopt},
      {CFamily, "static int parse_args(int argc, char **argv)", "parse_args"},
      {CFamily, "else if (x) {", std::nullopt},
      {CFamily, "} else if (x) {", std::nullopt},
      {CFamily, "typedef int (*handler_t)(int x)", std::nullopt},
      {CFamily, "typedef struct node {", "node"},
      {CFamily, "int Foo::bar(int x) {", "Foo::bar"},
      {CFamily, "void f();", std::nullopt},
      // A carriage return left by git is white space, not the end of the line.
      {CFamily, "struct Thing\r", "Thing"},
      {Rust, "mod parser;\r", std::nullopt},
      {Python, "def caf\xC3\xA9():", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(symbol_for_line(c.language, c.line), c.symbol) << c.line;
}

}  // namespace
}  // namespace pellakin::workspace
