#include "engine/src/sandbox/cache_layers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace

std::string cache_layers_folder(const std::string& data_folder, const std::string& agent_id) {
  if (data_folder.empty() || !cache_layer_plain_id(agent_id)) return {};
  return join_path(join_path(data_folder, "cache-layers"), agent_id);
}

bool home_layered(const SandboxRequest& req) {
#ifndef __APPLE__
  if (req.agent_class != AgentClass::Local || req.broad || req.home.empty() || req.home == "/") return false;
  if (cache_layers_folder(req.data_folder, req.agent_id).empty()) return false;
  // A home that is a root or lies in one: the root's writes must land in it.
  return std::none_of(req.roots.begin(), req.roots.end(), [&](const std::string& r) { return path_within(req.home, r); });
#else
  (void)req;
  return false;
#endif
}

std::vector<CacheLayer> cache_layers(const SandboxRequest& req) {
  std::vector<CacheLayer> out;
#ifndef __APPLE__
  // Every class: the planner layers only the folders the rules let the run write.
  if ((req.broad && req.full_access) || req.home.empty()) return out;
  const std::string folder = cache_layers_folder(req.data_folder, req.agent_id);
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
    out.push_back({req.home, join_path(folder, "home")});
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

std::string own_layer_copy(const std::string& data_folder, const std::string& agent_id, const std::string& home,
                           const std::string& path) {
  const std::string folder = cache_layers_folder(data_folder, agent_id);
  if (folder.empty() || home.empty() || home == "/" || !path_within(path, home) || path == home) return path;
  const std::string copy = join_path(join_path(folder, "home/upper"), std::string_view(path).substr(home.size() + 1));
  struct stat st {};
  return ::lstat(copy.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? copy : path;
}

void make_cache_layers(const std::vector<CacheLayer>& layers) {
  if (layers.empty()) return;
  // Every folder from the data folder down is the engine's own and private.
  const std::string agent = *parent_folder(layers.front().layer);
  (void)::mkdir(parent_folder(agent)->c_str(), 0700);
  (void)::mkdir(agent.c_str(), 0700);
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

}  // namespace pellakin::sandbox
