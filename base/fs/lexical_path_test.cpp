#include "base/fs/lexical_path.hpp"

#include <gtest/gtest.h>

namespace pellakin::fs {

TEST(LexicalPath, NormalizesAndComparesRoots) {
  const struct {
    const char* in;
    const char* out;
  } normal[] = {{"", "/"},           {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b", "/a/b"},
                {"/a/../../b", "/b"}, {"/a/b/../c/..", "/a"}, {"../x", "/x"},    {"/a/..b/c", "/a/..b/c"}};
  for (const auto& c : normal) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;

  const struct {
    const char* path;
    const char* root;
    bool under;
  } roots[] = {{"/h/Projects", "/h/Projects", true},  {"/h/Projects/a", "/h/Projects", true},
               {"/h/ProjectsX", "/h/Projects", false}, {"/h", "/h/Projects", false},
               {"/h/a", "/h/", true},                  {"/anything", "/", true}};
  for (const auto& c : roots) EXPECT_EQ(path_under_root(c.path, c.root), c.under) << c.path << " " << c.root;
}

}  // namespace pellakin::fs
