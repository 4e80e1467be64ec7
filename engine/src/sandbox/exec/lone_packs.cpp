#include "engine/src/sandbox/exec/lone_packs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fs/fd.hpp"
#include "engine/src/sandbox/exec/caller_paths.hpp"

namespace pellakin::sandbox_exec {

namespace {

struct NamedPack {
  UniqueFd folder;
  std::string stem;  // "pack-<hash>"
  dev_t dev = 0;
  ino_t ino = 0;
};

std::vector<NamedPack>& named_packs() {
  static std::vector<NamedPack> packs;
  return packs;
}

std::string stem_of(const std::string& name) { return name.substr(0, name.rfind('.')); }

}  // namespace

void note_pack_named(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  UniqueFd kept(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!kept) return;
  named_packs().push_back({std::move(kept), stem_of(name), st.st_dev, st.st_ino});
}

void note_index_named(int folder, const std::string& name) {
  const std::string stem = stem_of(name);
  std::erase_if(named_packs(), [&](const NamedPack& p) { return p.stem == stem && same_object(p.folder.get(), folder); });
}

void take_away_lone_packs() {
  for (const auto& p : named_packs()) {
    struct stat st {}, index {};
    const std::string pack = p.stem + ".pack";
    // Another file at the name since (the run's own rename, the user's git) is not this one's.
    if (::fstatat(p.folder.get(), pack.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != p.dev ||
        st.st_ino != p.ino)
      continue;
    if (::fstatat(p.folder.get(), (p.stem + ".idx").c_str(), &index, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      continue;
    (void)::unlinkat(p.folder.get(), pack.c_str(), 0);
  }
  named_packs().clear();
}

}  // namespace pellakin::sandbox_exec
