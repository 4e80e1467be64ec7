#include "engine/src/sandbox/cache_layers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/crypto/sha256.hpp"
#include "base/text/split.hpp"
#include "engine/src/sandbox/exec/upper_folders.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"

namespace pellakin::sandbox {

namespace {

bool cache_layer_plain_id(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// ".cargo/registry" -> ".cargo-registry": one folder per cache, named after it.
std::string cache_layer_name(std::string_view cache) {
  std::string name(cache);
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

constexpr std::string_view kSharedPrefix = "shared-";
// A shared layer's list of its agents, beside its layers, where no run writes.
constexpr std::string_view kSharedAgentsFile = "agents";

std::string shared_agents_text(const std::vector<std::string>& agents) {
  std::string text;
  for (const auto& a : agents) text += a + "\n";
  return text;
}

// Opens what a tool made read-only, then removes the folder; links are removed, never followed.
void remove_layer_folder(const std::string& folder) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(folder, ec))) return;
  (void)::chmod(folder.c_str(), 0700);
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) (void)::chmod(it->path().c_str(), 0700);
  }
  stdfs::remove_all(folder, ec);
}

// Its file of agents last: a removal cut off midway leaves what is left findable by the next
// delete of any of them.
void remove_shared_layer(const std::string& folder) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  bool all_gone = true;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    if (entry.path().filename() == kSharedAgentsFile) continue;
    std::error_code gone;
    if (entry.is_directory(gone) && !entry.is_symlink(gone)) {
      remove_layer_folder(entry.path().string());
    } else {
      stdfs::remove(entry.path(), gone);
    }
    all_gone = all_gone && !stdfs::exists(stdfs::symlink_status(entry.path(), gone));
  }
  if (!ec && all_gone) remove_layer_folder(folder);
}

// The agents a shared layer's file names; none for a file that is missing or no plain file.
std::vector<std::string> shared_layer_agents(const std::string& folder) {
  const std::string file = join_path(folder, kSharedAgentsFile);
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < 1 << 20 && (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::vector<std::string> out;
  for (auto line : text::split(text, '\n'))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

// The home as the workspace, or a root above it.
bool root_holds_home(const SandboxRequest& req) {
  return std::any_of(req.roots.begin(), req.roots.end(), [&](const std::string& r) { return path_within(req.home, r); });
}

}  // namespace

std::string cache_layers_folder(const std::string& data_folder, const std::string& agent_id) {
  if (data_folder.empty() || !cache_layer_plain_id(agent_id)) return {};
  return join_path(join_path(data_folder, "cache-layers"), agent_id);
}

std::string layers_folder(const SandboxRequest& req) {
  const auto& agents = req.layer_agents;
  if (agents.size() == 1) return cache_layers_folder(req.data_folder, agents.front());
  if (agents.empty() || req.data_folder.empty() || !std::all_of(agents.begin(), agents.end(), cache_layer_plain_id))
    return {};
  const std::string name = std::string(kSharedPrefix) + crypto::sha256_hex(shared_agents_text(agents)).substr(0, 32);
  return join_path(join_path(req.data_folder, "cache-layers"), name);
}

bool home_layered(const SandboxRequest& req) {
#ifndef __APPLE__
  if (req.agent_class != AgentClass::Local || req.broad || req.home.empty() || req.home == "/") return false;
  // A home that is a root or lies in one is layered too: its own entries and git folders are
  // bound back from the host (home_host_entries), so the root's files are written in place.
  return !layers_folder(req).empty();
#else
  (void)req;
  return false;
#endif
}

std::vector<std::string> home_host_entries(const SandboxRequest& req) {
  std::vector<std::string> out;
  if (!home_layered(req) || !root_holds_home(req)) return out;
  namespace stdfs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(req.home, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    // A link is the layer's: bound back, it would be decided where it leads. A pipe or socket is
    // the host's own, which no overlay shows. The files git reads at the top of its work tree are
    // the workspace repository's own: a change to them is the user's to see and commit.
    const bool repository_file =
        std::find(kRepositoryTopFiles.begin(), kRepositoryTopFiles.end(), name) != kRepositoryTopFiles.end();
    if ((!name.starts_with('.') || repository_file) && !entry.is_symlink(kind)) out.push_back(join_path(req.home, name));
  }
  for (const auto& g : req.git_folders)
    if (path_within(g, req.home) && g != req.home &&
        std::none_of(out.begin(), out.end(), [&](const std::string& e) { return path_within(g, e); }))
      out.push_back(g);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<CacheLayer> cache_layers(const SandboxRequest& req) {
  std::vector<CacheLayer> out;
#ifndef __APPLE__
  // Every class: the planner layers only the folders the rules let the run write.
  if ((req.broad && req.full_access) || req.home.empty()) return out;
  const std::string folder = layers_folder(req);
  if (folder.empty()) return out;
  auto holds_root = [&](const std::string& path) {
    return std::any_of(req.roots.begin(), req.roots.end(), [&](const std::string& r) { return path_within(r, path); });
  };
  auto add = [&](std::string_view name) {
    const std::string place = join_path(req.home, name);
    if (holds_root(place) || std::any_of(out.begin(), out.end(), [&](const CacheLayer& l) { return l.folder == place; }))
      return;
    out.push_back({place, join_path(folder, cache_layer_name(name))});
  };
  if (home_layered(req)) {
    out.push_back({req.home, join_path(folder, "home"), root_holds_home(req)});
    // A store in a folder the walls hold read-only is layered again below it.
    for (auto name : kCachesInProtectedFolders)
      if (std::find(kLayeredCacheFolders.begin(), kLayeredCacheFolders.end(), name) != kLayeredCacheFolders.end()) add(name);
    return out;
  }
  if (!req.broad && req.agent_class != AgentClass::Local) {
    // A home hidden but for some folders: each one the run may write is a layer of its own.
    for (const auto& place : home_writable_folders(req)) {
      if (path_within(place, req.home) && place != req.home) add(std::string_view(place).substr(req.home.size() + 1));
    }
    return out;
  }
  for (auto name : kLayeredCacheFolders) add(name);
#else
  (void)req;
#endif
  return out;
}

std::vector<std::string> layer_upper_folders(const std::string& layer) {
  UniqueFd works(::open(join_path(layer, "work").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!works) return {join_path(layer, "upper")};
  std::vector<std::string> out;
  for (const auto& upper : sandbox_exec::layer_uppers_newest_first(works.get())) out.push_back(join_path(layer, upper.path()));
  return out;
}

std::vector<UniqueFd> own_layer_folders(const std::string& data_folder, const std::string& agent_id,
                                        const std::string& home, const std::string& path) {
  const std::string folder = cache_layers_folder(data_folder, agent_id);
  if (folder.empty() || home.empty() || home == "/" || !path_within(path, home) || path == home) return {};
  const std::string_view relative = std::string_view(path).substr(home.size() + 1);
  std::vector<UniqueFd> out;
  for (const auto& upper : layer_upper_folders(join_path(folder, "home"))) {
    UniqueFd at(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at) continue;
    // Whether this upper folder holds the copy, and whether it hides the older ones' there.
    bool here = true, hides = false;
    for (auto part : text::split(relative, '/')) {
      if (part.empty()) continue;
      if (part == "." || part == "..") return out;
      const std::string name(part);
      struct stat st {};
      if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        here = false;
        break;
      }
      // A file, a link or a removal's mark in the way.
      if (!S_ISDIR(st.st_mode)) {
        here = false;
        hides = true;
        break;
      }
      UniqueFd inner(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner) {
        here = false;
        break;
      }
      hides = hides || sandbox_exec::opaque(inner.get());
      at = std::move(inner);
    }
    if (here) out.push_back(std::move(at));
    if (hides) break;
  }
  return out;
}

void make_cache_layers(const SandboxRequest& req) {
  const std::vector<CacheLayer> layers = cache_layers(req);
  if (layers.empty()) return;
  // Every folder from the data folder down is the engine's own and private.
  const std::string agent = *parent_folder(layers.front().layer);
  (void)::mkdir(parent_folder(agent)->c_str(), 0700);
  (void)::mkdir(agent.c_str(), 0700);
  if (req.layer_agents.size() > 1 && shared_layer_agents(agent) != req.layer_agents) {
    const std::string text = shared_agents_text(req.layer_agents);
    int fd = ::open(join_path(agent, kSharedAgentsFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  for (const auto& l : layers) {
    (void)::mkdir(l.layer.c_str(), 0700);
    for (const char* part : {"upper", "work", "own"}) (void)::mkdir(join_path(l.layer, part).c_str(), 0700);
  }
}

}  // namespace pellakin::sandbox

namespace pellakin::sandbox {

void remove_cache_layers(const std::string& data_folder, const std::string& agent_id) {
  const std::string folder = cache_layers_folder(data_folder, agent_id);
  if (folder.empty()) return;
  remove_layer_folder(folder);
  namespace stdfs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> shared_with;
  for (const auto& entry : stdfs::directory_iterator(*parent_folder(folder), ec)) {
    if (!entry.path().filename().string().starts_with(kSharedPrefix)) continue;
    const auto agents = shared_layer_agents(entry.path().string());
    if (std::find(agents.begin(), agents.end(), agent_id) != agents.end()) shared_with.push_back(entry.path().string());
  }
  for (const auto& shared : shared_with) remove_shared_layer(shared);
}

}  // namespace pellakin::sandbox
