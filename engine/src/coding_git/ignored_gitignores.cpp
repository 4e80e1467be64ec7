#include "engine/src/coding_git/ignored_gitignores.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/text/first_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {

// Named in the chat, the rest counted.
constexpr std::size_t kMostIgnoredNamed = 10;
constexpr std::chrono::milliseconds kListingLimit = std::chrono::seconds(5);

rt::Task<std::optional<std::string>> ignored_gitignores_note(std::string folder, std::vector<std::string> leading,
                                                             std::string top, int64_t since) {
  // With --directory a folder that other lines ignore is one entry, never walked.
  std::vector<std::string> args = {"ls-files", "-z",         "--others",    "--ignored", "--exclude-standard",
                                   "--directory", "--full-name", "--", ":(top,glob)**/.gitignore"};
  // Within the checkpoint's own limit, beside which it runs: a run's FIFO in an ignore file's
  // place holds git's read of it.
  auto listed = co_await git_output(std::move(folder), std::move(leading), std::move(args), kListingLimit);
  if (!listed || !listed->success()) co_return std::nullopt;
  text::FirstNames named{kMostIgnoredNamed};
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view path = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (path != ".gitignore" && !path.ends_with("/.gitignore")) continue;
    // Made or rewritten in the turn: its change time, which no program can set back.
    struct stat st {};
    const std::filesystem::path file = std::filesystem::path(top) / std::string(path);
    if (::lstat(file.c_str(), &st) != 0 || st.st_ctim.tv_sec < since) continue;
    // The path is the run's to choose: shown on one line, bounded.
    named.add(rt::shown_path(path));
  }
  if (named.names.empty()) co_return std::nullopt;
  const std::string list = named.text();
  const bool one = named.names.size() == 1 && !named.more;
  co_return fmt::format("This run made {}, {} that git ignores by its own lines, so {} what {} shows in neither "
                        "git's status nor this turn's changes nor your Commit; `git status --ignored` lists them.",
                        list, one ? "a .gitignore" : "each a .gitignore", one ? "it and" : "they and",
                        one ? "it names" : "they name");
}

}  // namespace pellakin::coding_git
