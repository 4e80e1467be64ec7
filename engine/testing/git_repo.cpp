#include "engine/testing/git_repo.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>

#include "base/process/process.hpp"

namespace pellakin::testing {

namespace {

// git in `folder`, with `trust` ("-c safe.directory=*" or nothing) before the test's arguments.
std::string run_git(const std::filesystem::path& folder, std::vector<std::string> trust, std::vector<std::string> args,
                    bool must_succeed) {
  process::Command command("git");
  command.args({"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main",
                "-c", "protocol.file.allow=always"})
      .args(trust)
      .args(args)
      .cwd(folder.string())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null");
  auto out = process::run(command);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  if (!out) return "";
  if (must_succeed) {
    EXPECT_TRUE(out->status.success()) << "git " << args.front() << ": " << out->err;
  }
  return out->out;
}

}  // namespace

std::string git(const std::filesystem::path& folder, std::vector<std::string> args, bool must_succeed) {
  return run_git(folder, {}, std::move(args), must_succeed);
}

std::string git_any_owner(const std::filesystem::path& folder, std::vector<std::string> args, bool must_succeed) {
  return run_git(folder, {"-c", "safe.directory=*"}, std::move(args), must_succeed);
}

void put_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::filesystem::path make_repo(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  git(folder, {"init", "-q"});
  std::FILE* f = std::fopen((folder / "file.txt").c_str(), "w");
  std::fputs("one\n", f);
  std::fclose(f);
  git(folder, {"add", "file.txt"});
  git(folder, {"commit", "-q", "-m", "first"});
  return folder;
}

std::filesystem::path make_owner_repo(const std::filesystem::path& folder) {
  make_repo(folder);
  git(folder, {"config", "user.name", "Owner"});
  git(folder, {"config", "user.email", "owner@example.com"});
  return folder;
}

FakeGithub::FakeGithub(const std::filesystem::path& root) : root_(root) {
  std::filesystem::path config = root_ / "gitconfig";
  put_file(config, "[url \"" + (root_ / "github").string() + "/\"]\n\tinsteadOf = https://github.com/\n" +
                       "[protocol \"file\"]\n\tallow = always\n");
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
}

FakeGithub::~FakeGithub() { ::unsetenv("GIT_CONFIG_GLOBAL"); }

std::filesystem::path FakeGithub::add_repo(const std::string& owner_name) {
  std::filesystem::path bare = root_ / "github" / owner_name;
  std::filesystem::create_directories(bare);
  git(bare, {"init", "-q", "--bare", "-b", "main"});
  std::filesystem::path seed = root_ / ("seed-" + bare.filename().string());
  std::filesystem::create_directories(seed);
  git(seed, {"init", "-q", "-b", "main"});
  put_file(seed / "file.txt", "one\n");
  git(seed, {"add", "-A"});
  git(seed, {"commit", "-q", "-m", "first"});
  git(seed, {"push", "-q", bare.string(), "main"});
  return bare;
}

void FakeGithub::commit(const std::filesystem::path& bare, const std::string& file, const std::string& text) {
  std::filesystem::path other = root_ / ("other-" + bare.filename().string());
  if (!std::filesystem::exists(other)) git(root_, {"clone", "-q", bare.string(), other.string()});
  git(other, {"pull", "-q", "origin", "main"});
  put_file(other / file, text);
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "upstream " + file});
  git(other, {"push", "-q", "origin", "HEAD:main"});
}

}  // namespace pellakin::testing
