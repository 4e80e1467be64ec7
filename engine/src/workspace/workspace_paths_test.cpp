#include "engine/src/workspace/workspace_paths.hpp"

#include <gtest/gtest.h>

namespace pellakin::workspace {
namespace {

TEST(WorkspaceEntries, AListingKeepsEachEntrysMembersInOrder) {
  WorkspaceEntry file;
  file.name = "a.txt";
  file.kind = "file";
  file.size = 12;
  file.modified_at = 1700000000000;
  WorkspaceEntry dir;
  dir.name = "src";
  dir.kind = "dir";
  dir.modified_at = 5;
  EXPECT_EQ(entry_list_json({file, dir, missing_entry("gone")}, true),
            R"({"items":[{"name":"a.txt","kind":"file","size":12,"modifiedAt":1700000000000},)"
            R"({"name":"src","kind":"dir","size":null,"modifiedAt":5},)"
            R"({"name":"gone","kind":"missing","size":null,"modifiedAt":null}],"truncated":true})");
  EXPECT_EQ(entry_list_json({}, false), R"({"items":[],"truncated":false})");
}

}  // namespace
}  // namespace pellakin::workspace
