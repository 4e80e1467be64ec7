#include "engine/src/sandbox/exec/upper_folders.hpp"

#include <dirent.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

namespace pellakin::sandbox_exec {

namespace {

constexpr std::string_view kOwnPrefix = "own-";

}  // namespace

std::string UpperFolder::path() const { return own.empty() ? std::string("upper") : "work/" + own + "/upper"; }

std::string_view UpperFolder::keeper() const {
  std::string_view name = own;
  if (!own_upper_folder(name)) return {};
  name.remove_prefix(kOwnPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return {};
  name.remove_prefix(dash + 1);
  return name.substr(0, name.find('-'));
}

bool own_upper_folder(std::string_view name) { return name.starts_with(kOwnPrefix); }

std::vector<UpperFolder> layer_uppers_newest_first(int works) {
  std::vector<UpperFolder> out;
  for (auto& name : names_in(works))
    if (own_upper_folder(name)) out.push_back({std::move(name)});
  std::sort(out.begin(), out.end(), [](const UpperFolder& a, const UpperFolder& b) { return a.own > b.own; });
  out.push_back({});
  return out;
}

std::string own_work_name() {
  std::uint64_t random = 0;
  (void)!::getrandom(&random, sizeof random, GRND_NONBLOCK);
  return fmt::format("{}-{:016x}", ::getpid(), random);
}

std::string own_upper_name() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  return fmt::format("{}{:016x}-{}", kOwnPrefix, ns, own_work_name());
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  int listed = ::dup(folder);
  DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!d) {
    if (listed >= 0) ::close(listed);
    return names;
  }
  // The copy shares the folder's offset with `folder`, which an earlier listing left at its end.
  ::rewinddir(d);
  while (auto* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

bool opaque(int folder) {
  char value[2] = {};
  for (const char* mark : {"user.overlay.opaque", "trusted.overlay.opaque"})
    if (::fgetxattr(folder, mark, value, sizeof value) == 1 && value[0] == 'y') return true;
  return false;
}

}  // namespace pellakin::sandbox_exec
