#include "engine/src/coding_git/hook_steps_changes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellakin::coding_git {
namespace {

using namespace std::string_literals;

// An added trailer (a Change-Id as Gerrit's hook puts it, at the start of the trailer block or
// as a paragraph of its own, a Signed-off-by) is everyday work; any other change of the message
// is told, a trailer-like line in its body or subject too.
TEST(HookChanges, OnlyTrailersAddedToTheLastParagraphLeaveTheMessageAsTheUsers) {
  struct Case {
    const char* users;
    const char* hooked;
    bool rewritten;
  };
  const Case cases[] = {
      {"Fix the parser", "Fix the parser\n", false},
      {"Fix the parser", "Fix the parser\n\nChange-Id: I0123abcd\n", false},
      {"Fix the parser\n\nWhy it broke.\n\nSigned-off-by: Ada <a@x>",
       "Fix the parser\n\nWhy it broke.\n\nChange-Id: I0123abcd\nSigned-off-by: Ada <a@x>\nReviewed-by: Bo <b@x>", false},
      {"Fix the parser", "Prepared: Fix the parser", true},
      {"Fix the parser", "Fix the parser\nChange-Id: I0123abcd", true},
      {"Fix the parser\n\nWhy it broke.", "Fix the parser\n\nWhy it really broke.\n\nChange-Id: I0", true},
      {"Fix the parser", "Fix the parser\n\nAlso runs the installer.", true},
      {"Fix the parser\n\nSigned-off-by: Ada <a@x>", "Fix the parser", true},
      {"Fix the parser", "Fix the parser\n\nNote this: a line with spaces before its colon", true},
      // git's trailer tools write the user's own trailers back as "Token: value", and no line
      // keeps blanks at its end.
      {"Fix the parser\n\nSigned-off-by:Ada <a@x>\nBug :  12  ",
       "Fix the parser\n\nSigned-off-by: Ada <a@x>\nBug: 12\nChange-Id: I0123abcd\n", false},
      {"Fix the parser  \n\nWhy it broke. \n\nBug:12", "Fix the parser\n\nWhy it broke.\n\nBug: 12\n\nChange-Id: I0",
       false},
      {"Fix the parser\n\nBug: 12", "Fix the parser\n\nBug: 13", true},
      {"Fix: the parser", "Fix:the parser", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hooked);
    EXPECT_EQ(message_rewritten(c.users, c.hooked), c.rewritten);
  }
}

// What a Commit presses is the index, or for chosen paths the index under them and HEAD
// elsewhere; each added, removed or changed file (its mode too) is named once, in path order.
TEST(HookChanges, ThePressedTreeAgainstTheCommittedOne) {
  const std::string a = std::string(40, 'a'), b = std::string(40, 'b'), c = std::string(40, 'c');
  const std::string index_z = "100644 " + a + " 0\tdir/x.txt\0"s + "100644 " + b + " 0\tkept.txt\0"s +
                              "100644 " + c + " 1\tconflict.txt\0"s + "100644 " + a + " 0\tnew.txt\0"s;
  const std::string head_z = "100644 blob " + b + "\tdir/x.txt\0"s + "100644 blob " + a + "\tkept.txt\0"s +
                             "100644 blob " + a + "\tgone.txt\0"s;
  const TreeFiles index = index_files(index_z).value(), head = tree_files(head_z).value();
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at("dir/x.txt"), "100644 " + a);
  EXPECT_EQ(head.at("dir/x.txt"), "100644 " + b);

  EXPECT_EQ(changed_files(pressed_files(index, head, std::nullopt), index), std::vector<std::string>{});
  EXPECT_EQ(changed_files(pressed_files(index, head, std::nullopt), head),
            (std::vector<std::string>{"dir/x.txt", "gone.txt", "kept.txt", "new.txt"}));
  // Chosen `dir`: its file as staged, the rest as HEAD has them (gone.txt kept, new.txt left out).
  const TreeFiles chosen = pressed_files(index, head, std::vector<std::string>{"dir/"});
  EXPECT_EQ(chosen.at("dir/x.txt"), "100644 " + a);
  EXPECT_EQ(chosen.at("kept.txt"), "100644 " + a);
  EXPECT_EQ(chosen.count("new.txt"), 0u);
  EXPECT_EQ(chosen.count("gone.txt"), 1u);
  TreeFiles moded = chosen;
  moded["kept.txt"] = "100755 " + a;
  EXPECT_EQ(changed_files(chosen, moded), std::vector<std::string>{"kept.txt"});

  // A listing cut where git's output stops being read, or short of its last entry's end, is no
  // list of the tree; an empty one is an empty tree.
  EXPECT_EQ(index_files(""), TreeFiles{});
  EXPECT_EQ(tree_files(head_z, head_z.size() + 1), head);
  EXPECT_EQ(tree_files(head_z, head_z.size()), std::nullopt);
  EXPECT_EQ(index_files(index_z.substr(0, index_z.size() - 1)), std::nullopt);
  EXPECT_EQ(tree_files(head_z.substr(0, head_z.size() - 9)), std::nullopt);
}

// Each path counts, also two whose shown names are alike; what could not be checked and the
// commits the hooks added or replaced are said too.
TEST(HookChanges, TheSentenceNamesAFewFilesAndCountsTheRest) {
  using Files = std::vector<std::string>;
  EXPECT_EQ(hooks_changed_sentence({.files = Files{}}), std::nullopt);
  EXPECT_EQ(hooks_changed_sentence({.files = Files{"src/app.py"}}),
            "The hooks changed what was committed: src/app.py differs from the changes you committed (`git show "
            "--stat HEAD` shows the commit).");
  EXPECT_EQ(hooks_changed_sentence({.files = Files{"a", "b\nc", "d", "e", "f"}, .message = true}),
            "The hooks changed what was committed: a, b?c, d and 2 more differ from the changes you committed, and "
            "so does the message (`git show --stat HEAD` shows the commit).");
  EXPECT_EQ(hooks_changed_sentence({.files = Files{"a", "b\nc", "b\rc", "d"}}),
            "The hooks changed what was committed: a, b?c, d and 1 more differ from the changes you committed (`git "
            "show --stat HEAD` shows the commit).");
  EXPECT_EQ(hooks_changed_sentence({.files = Files{"x\ny", "x\ry"}}),
            "The hooks changed what was committed: x?y and 1 more differ from the changes you committed (`git show "
            "--stat HEAD` shows the commit).");
  EXPECT_EQ(hooks_changed_sentence({.files = Files{}, .message = true}),
            "The hooks changed the commit message from the one you gave (`git show -s HEAD` shows it).");
  EXPECT_EQ(hooks_changed_sentence({.files = Files{}, .commits = true}),
            "The hooks added or replaced commits (`git log` shows them).");
  EXPECT_EQ(hooks_changed_sentence({.files = std::nullopt, .message = true}),
            "The hooks ran, but whether they changed what was committed could not be checked (`git show --stat HEAD` "
            "shows the commit). The hooks changed the commit message from the one you gave (`git show -s HEAD` shows "
            "it).");
}

}  // namespace
}  // namespace pellakin::coding_git
