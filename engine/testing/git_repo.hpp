#pragma once
// Real git repositories for tests, made with the system git under a private configuration.
#include <filesystem>
#include <string>
#include <vector>

namespace pellakin::testing {

// Runs git directly (not through the engine's runner) in `folder`; fails the test on an error.
std::string git(const std::filesystem::path& folder, std::vector<std::string> args, bool must_succeed = true);
// The same in a repository of any owner (safe.directory=*): the test's own reads and set-up of
// folders it handed over to another user.
std::string git_any_owner(const std::filesystem::path& folder, std::vector<std::string> args, bool must_succeed = true);

// Writes `text` to the file (parent folders made), replacing what was there.
void put_file(const std::filesystem::path& path, const std::string& text);

// A repository with one commit of `file.txt` on main.
std::filesystem::path make_repo(const std::filesystem::path& folder);
// The same, its configuration naming the owner as the one who commits ("Owner",
// owner@example.com), as a user's own project does.
std::filesystem::path make_owner_repo(const std::filesystem::path& folder);

// "GitHub" for the engine's git: https://github.com/{owner}/{name} is rewritten to bare
// repositories below `root` through GIT_CONFIG_GLOBAL, set while this lives.
class FakeGithub {
 public:
  explicit FakeGithub(const std::filesystem::path& root);
  ~FakeGithub();
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;
  // A bare repository owner/name with one commit of file.txt ("one") on main; its folder.
  std::filesystem::path add_repo(const std::string& owner_name);
  // A commit of `file` with `text` on main of the bare repository, made by someone else.
  void commit(const std::filesystem::path& bare, const std::string& file, const std::string& text);

 private:
  std::filesystem::path root_;
};

}  // namespace pellakin::testing
