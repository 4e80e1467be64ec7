#include "engine/src/workspace/fuzzy_rank.hpp"

#include <gtest/gtest.h>

namespace pellakin::workspace {
namespace {

std::vector<FileEntry> quick_open_list() {
  std::vector<FileEntry> files;
  for (const char* p : {"src/main.rs", "src/MainWindow.cpp", "docs/main/index.md", "lib/m_a_i_n.py", "domain/x.rs",
                        "README.md", "Makefile"}) {
    files.push_back(make_file_entry(p));
  }
  return files;
}

TEST(FuzzyRank, ScoresAndOrdersTheQuickOpenExamples) {
  const auto files = quick_open_list();
  struct Case {
    const char* query;
    std::size_t limit;
    std::vector<ScoredFile> expected;
  };
  const Case cases[] = {
      {"main", 50,
       {{"src/main.rs", 2476}, {"src/MainWindow.cpp", 2474}, {"docs/main/index.md", 872}, {"lib/m_a_i_n.py", 707},
        {"domain/x.rs", 532}}},
      // A boundary after '/' for m and a camel-case hump for W.
      {"mw", 50, {{"src/MainWindow.cpp", 650}}},
      // Upper case is lower-cased; one character gets no segment bonus from a segment's start.
      {"M", 2, {{"Makefile", 2026}, {"src/main.rs", 2024}}},
      // White space only is empty: the folder itself first, each depth in byte order.
      {" \t", 50,
       {{"Makefile", 0}, {"README.md", 0}, {"domain/x.rs", -1}, {"lib/m_a_i_n.py", -1}, {"src/MainWindow.cpp", -1},
        {"src/main.rs", -1}, {"docs/main/index.md", -2}}},
      {"main", 1, {{"src/main.rs", 2476}}},
      {"src/main.rs/longer", 50, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_workspace_files(files, c.query, c.limit), c.expected) << c.query;
}

TEST(FuzzyRank, TiesGoByPathBytesAndWeakDeepMatchesAreNegative) {
  std::vector<FileEntry> files{make_file_entry("alpha.txt"), make_file_entry("Zeta.txt")};
  auto ranked = rank_workspace_files(files, "", 10);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].path, "Zeta.txt");

  std::string deep_path;
  for (int i = 0; i < 30; ++i) deep_path += "d/";
  std::vector<FileEntry> deep{make_file_entry(deep_path + "x.txt")};
  // Two boundary matches (14), ×4, less 65 / 4 for the length and 2 × 30 for the depth.
  EXPECT_EQ(rank_workspace_files(deep, "dx", 10), (std::vector<ScoredFile>{{deep_path + "x.txt", -20}}));
}

TEST(FuzzyRank, MatchesNonAsciiPathsByCharacters) {
  // İ lower-cases to two characters, so the lowered and listed paths no longer line up.
  std::vector<FileEntry> files{make_file_entry("\xC4\xB0stanbul/Caf\xC3\xA9.txt"), make_file_entry("cafe.txt")};
  EXPECT_EQ(files[0].lower, "i\xCC\x87stanbul/caf\xC3\xA9.txt");
  auto ranked = rank_workspace_files(files, "CAF\xC3\x89", 10);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].path, "\xC4\xB0stanbul/Caf\xC3\xA9.txt");
}

}  // namespace
}  // namespace pellakin::workspace
