#include "engine/src/coding_git/run_written_packs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::string_view kMultiPackIndex = "multi-pack-index";

// A pack's (or the index of packs') reverse index or reachability bitmap: git takes either at its
// word for where each object lies and which ones a commit reaches, and a wrong one has the Push
// send a pack the remote refuses. Both are caches git does without and writes again at a repack.
bool side_file(const std::string& name) {
  const bool of_pack = name.starts_with("pack-") || name.starts_with("multi-pack-index-");
  return of_pack && (name.ends_with(".rev") || name.ends_with(".bitmap"));
}

// The names in the folder open at `dir` of packs' indexes ("pack-*.idx"), of the index of packs
// and of side files, each a plain file changed at or after `since`.
std::vector<std::string> written_since(int dir, int64_t since) {
  std::vector<std::string> out;
  const int listing = ::dup(dir);
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const bool pack_index = name.starts_with("pack-") && name.ends_with(".idx");
    if (!pack_index && name != kMultiPackIndex && !side_file(name)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_ctim.tv_sec >= since)
      out.push_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

rt::Task<std::vector<std::string>> take_out_mismatched_packs(std::string folder, std::vector<std::string> leading,
                                                             std::string pack_folder, int64_t since) {
  std::vector<std::string> lines;
  const std::filesystem::path packs = pack_folder;
  // Opened without following a link: what is taken out is taken out of this folder only.
  const int dir = ::open(packs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) co_return lines;
  const auto written = written_since(dir, since);
  // A turn's reverse index or bitmap, for its own pack or one of the user's, is never checked
  // against the pack: taken out, git reads the pack as well without it.
  for (const auto& name : written)
    if (side_file(name)) ::unlinkat(dir, name.c_str(), 0);
  for (const auto& name : written) {
    if (side_file(name)) continue;
    const bool whole = name == kMultiPackIndex;
    std::vector<std::string> args =
        whole ? std::vector<std::string>{"multi-pack-index", "--object-dir=" + packs.parent_path().string(), "verify"}
              : std::vector<std::string>{"verify-pack", "--", (packs / name).string()};
    auto checked = co_await git_output(folder, leading, std::move(args), git_long_limit);
    if (!checked || checked->success()) continue;
    if (whole) {
      ::unlinkat(dir, name.c_str(), 0);
      lines.push_back("The run wrote an index of the repository's packs of objects that names objects by ids that "
                      "are not theirs, so git would have read the run's content for the user's; it was taken out.");
      continue;
    }
    const std::string stem = name.substr(0, name.size() - 4);
    for (const char* ext : {".idx", ".pack", ".rev", ".bitmap", ".mtimes", ".promisor", ".keep"})
      ::unlinkat(dir, (stem + ext).c_str(), 0);
    lines.push_back(fmt::format("The run wrote a pack of objects ({}) whose index names objects by ids that are not "
                                "theirs, so git would have read the run's content for the user's; it was taken out.",
                                stem));
  }
  ::close(dir);
  co_return lines;
}

}  // namespace pellakin::coding_git
