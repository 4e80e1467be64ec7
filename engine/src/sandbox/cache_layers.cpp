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

std::vector<CacheLayer> cache_layers(const SandboxRequest& req) {
  std::vector<CacheLayer> out;
#ifndef __APPLE__
  // Every class: the planner layers only the caches the rules let the run write.
  if ((req.broad && req.full_access) || req.home.empty()) return out;
  const std::string folder = cache_layers_folder(req.data_folder, req.agent_id);
  if (folder.empty()) return out;
  for (auto name : kLayeredCacheFolders) {
    const std::string cache = join_path(req.home, name);
    if (std::any_of(req.roots.begin(), req.roots.end(), [&](const std::string& r) { return path_within(r, cache); }))
      continue;
    out.push_back({cache, join_path(folder, cache_layer_name(name))});
  }
#else
  (void)req;
#endif
  return out;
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
