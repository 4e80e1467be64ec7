#include "engine/testing/git_repo.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/process/process.hpp"

namespace pellakin::testing {

std::string git(const std::filesystem::path& folder, std::vector<std::string> args, bool must_succeed) {
  process::Command command("git");
  command.args({"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main",
                "-c", "protocol.file.allow=always"})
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

}  // namespace pellakin::testing
