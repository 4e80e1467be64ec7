#include "desktop/src/time/project_key.hpp"

#include <gtest/gtest.h>

#include "desktop/src/time/project_fixture_test.hpp"

namespace pellakin::desktop::time {
namespace {

// Home /Users/ann; aliases ~/Code -> A and ~/Code/app -> B, scan root ~/Projects.
ProjectIndex ann_index() {
  ProjectDbFixture f;
  f.sql("INSERT INTO project VALUES (1, 'github:acme/a', 'A', NULL), (2, 'github:acme/b', 'B', NULL),"
        " (3, 'dir:cafe', NULL, NULL), (4, 'dir:old', NULL, 5), (5, 'dir:new', NULL, NULL), (6, 'dir:work', NULL, NULL);"
        "INSERT INTO project_alias VALUES ('~/Code', 1, 'path', NULL), ('~/Code/app', 2, 'path', NULL),"
        " ('~/Caf\xC3\xA9', 3, 'path', NULL), ('~/Legacy', 4, 'path', NULL), ('~/Work/', 6, 'path', NULL);"
        "INSERT INTO meta VALUES ('scan_roots', '[\"/Users/ann/Projects\"]');");
  TimeDb db = f.query();
  auto index = load_project_index(db);
  EXPECT_TRUE(index) << index.error().display();
  return index.value_or(ProjectIndex{});
}

TEST(ProjectKeys, FoldersResolveThroughAliasesRootsAndWorktrees) {
  const ProjectIndex index = ann_index();
  const struct {
    std::optional<std::string> folder;
    std::string expected;
  } cases[] = {
      {"/Users/ann/Code/app/src", "github:acme/b"},  // the longer alias wins
      {"/Users/ann/Code/other", "github:acme/a"},
      {"/Users/ann/Code", "github:acme/a"},
      {"/Users/ann/Codebase", "pseudo:ai-chat"},
      {"/Users/ann/Code/app/.claude/worktrees/feature-x", "github:acme/b"},
      {"/Users/ann/Code/app/.codex/worktrees/7/sub", "github:acme/b"},
      // Cut at the Claude marker even when the Codex one comes first.
      {"/Users/ann/Code/.codex/worktrees/y/.claude/worktrees/z", "github:acme/a"},
      {"/Users/ann/Library/Application Support/Claude/scratch-workspaces/x", "pseudo:scratch"},
      {"/Users/ann/Library/Application Support/Claude/scratch-workspacesX", "pseudo:ai-chat"},
      {"/Users/ann/Cafe\xCC\x81/site", "dir:cafe"},  // decomposed folder, composed alias
      {"/Users/ann/Projects/Alpha/web/src", "dir:alpha"},
      {"/Users/ann/Projects", "pseudo:ai-chat"},
      {"/Users/ann/Work/x", "dir:work"},  // an alias ending in "/" covers what is under it
      {"/Users/ann/Work", "pseudo:ai-chat"},
      {"/Users/ann/Legacy/tool", "dir:new"},  // merged into the surviving project
      {"/Users/bob/Code", "pseudo:ai-chat"},
      {"", "pseudo:ai-chat"},
      {std::nullopt, "pseudo:ai-chat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_key_for_folder(index, c.folder, "/Users/ann"), c.expected) << c.folder.value_or("(none)");
  }
}

TEST(ProjectKeys, AliasBeatsScanRootAndScratchBeatsBoth) {
  ProjectIndex index;
  index.path_aliases = {{"~/Projects/alpha", "github:acme/alpha"},
                        {"~/Library/Application Support/Claude", "github:acme/claude"}};
  index.scan_roots = {"~/Projects"};
  const std::string home = "/Users/ann";
  EXPECT_EQ(project_key_for_folder(index, "/Users/ann/Projects/alpha/x", home), "github:acme/alpha");
  EXPECT_EQ(project_key_for_folder(index, "/Users/ann/Projects/beta/x", home), "dir:beta");
  EXPECT_EQ(project_key_for_folder(index, "/Users/ann/Library/Application Support/Claude/scratch-workspaces", home),
            "pseudo:scratch");
  // Equal lengths: the earlier alias wins.
  index.path_aliases = {{"~/x/a", "first"}, {"~/x/a/", "second"}, {"~/y/b", "third"}};
  EXPECT_EQ(project_key_for_folder(index, "/Users/ann/x/a/q", home), "second");
  index.path_aliases = {{"~/x", "first"}, {"~/x", "second"}};
  EXPECT_EQ(project_key_for_folder(index, "/Users/ann/x/q", home), "first");
}

TEST(ProjectKeys, HomeTitlesAndKeyForms) {
  EXPECT_EQ(collapse_home("/Users/ann", "/Users/ann"), "~");
  EXPECT_EQ(collapse_home("/Users/ann/Code", "/Users/ann"), "~/Code");
  EXPECT_EQ(collapse_home("/Users/annex", "/Users/ann"), "/Users/annex");
  EXPECT_EQ(dir_project_key("Notes"), "dir:notes");
  using Tokens = std::vector<std::string_view>;
  EXPECT_EQ(title_tokens("main.rs \xE2\x80\x94 pellakin (git) | Code"), (Tokens{"main.rs", "pellakin", "git", "Code"}));
  EXPECT_EQ(title_tokens("a\xC2\xB7" "b:c[d]e\xE2\x80\x93" "f/g-h"), (Tokens{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(title_tokens(" \xE2\x80\x94 - / | "), Tokens{});
}

TEST(ProjectKeys, CredentialsLeaveRemoteAddresses) {
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"https://user:secret@github.com/acme/widgets.git", "https://github.com/acme/widgets.git"},
      {"https://tok@github.com/acme/widgets", "https://github.com/acme/widgets"},
      {"https://@host/x", "https://host/x"},
      {"https://tok@host", "https://host"},  // no path: the at sign is still the user's
      {"ssh://git@github.com/acme/widgets", "ssh://git@github.com/acme/widgets"},
      {"ssh://dokku@host/shop", "ssh://dokku@host/shop"},
      {"ssh://git:pw@host/x", "ssh://host/x"},
      {"https://host/path@x", "https://host/path@x"},
      {"git@github.com:acme/widgets.git", "git@github.com:acme/widgets.git"},
      {"deploy:secret@host:app", "host:app"},
      {"/srv/git/repo", "/srv/git/repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_url_credentials(c.in), c.out) << c.in;
}

TEST(ProjectKeys, GitRemotes) {
  SshHostTable hosts;
  hosts["myalias"] = SshHost{"dokku.example.com", "dokku"};
  hosts["bare"] = SshHost{"bare.example.com", std::nullopt};
  hosts["gh-alias"] = SshHost{"github.com", std::nullopt};
  const struct {
    std::string_view url;
    std::string key;  // "" for none
  } cases[] = {
      {"git@github.com:Acme/Widgets.git", "github:acme/widgets"},
      {"https://tok@github.com/acme/widgets/tree/main", "github:acme/widgets"},
      {"https://user:pw@github.com/acme/widgets.git", "github:acme/widgets"},
      {"git@github.com:acme/widgets.git/", "github:acme/widgets"},
      {" \tgit@github.com:acme/widgets\t ", "github:acme/widgets"},
      {"https://github.com/acme", ""},
      {"https://github.com/acme/.git", ""},
      {"dokku@host:shop", "dokku:shop"},
      {"dokku@host:shop.git", "dokku:shop"},
      {"dokku@host:/shop", ""},
      {"dokku@host:tmp-x", ""},
      {"dokku@host:a/b", ""},
      {"deploy@host:shop", ""},
      {"ssh://dokku@host:22/shop", "dokku:shop"},
      {"ssh://dokku@host", ""},
      {"myalias:shop", "dokku:shop"},
      {"bare:shop", ""},
      {"git@gh-alias:Owner/Repo.git", "github:owner/repo"},
      {"gh-alias:owner/repo", "github:owner/repo"},
      {"ssh://git@gh-alias:22/owner/repo.git", "github:owner/repo"},
      {"git@myalias:shop", ""},  // the address's own user wins over the alias's
      {"unknown:shop", ""},
      {"https://gitlab.com/acme/widgets", ""},
      {"git://example.com/acme/widgets", ""},
      {"file:///srv/repo", ""},
      {"https://git.cursor.sh/agents/github.com/acme/widgets", ""},
  };
  for (const auto& c : cases) {
    auto remote = parse_git_remote(c.url, hosts);
    EXPECT_EQ(remote ? git_remote_project_key(*remote) : "", c.key) << c.url;
  }
  auto gh = parse_git_remote("git@github.com:Acme/Widgets.git", hosts);
  ASSERT_TRUE(gh);
  EXPECT_EQ(std::get<GitHubRemote>(*gh), (GitHubRemote{"Acme", "Widgets"}));
}

}  // namespace
}  // namespace pellakin::desktop::time
