#pragma once
// What the engine remembers of Composio while it runs, per data folder: the last rate-limit
// headers, the last error, the API key read from the secret store and the catalogue lists.
// Nothing of it is stored; every start begins empty.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::vault {

struct ComposioRateLimit {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> remaining;
  std::optional<uint64_t> window_seconds;
  int64_t at = 0;  // ms since 1970
};

struct ComposioToolkit {
  std::string slug;
  std::string name;
  std::string description;
  std::vector<std::string> categories;
  std::optional<std::string> logo;
  uint64_t tools_count = 0;
  bool no_auth = false;
  bool managed_auth = false;
};

struct ComposioTool {
  std::string slug;
  std::string name;
  std::string description;
  std::string toolkit;
  std::vector<std::string> tags;
  std::string kind;
};

template <class T>
struct CachedList {
  std::chrono::steady_clock::time_point filled;
  std::vector<T> items;
};

struct ComposioState {
  std::optional<ComposioRateLimit> rate_limit;
  std::optional<std::string> last_error;
  std::optional<std::string> key;
  std::optional<CachedList<ComposioToolkit>> toolkits;
  std::map<std::string, CachedList<ComposioTool>> tools;  // by lower-case toolkit slug
};

// Runs `f` on the folder's entry (created empty when missing) under the table's one lock; `f`
// must not wait on anything.
void with_composio_state(const std::filesystem::path& data_dir, const std::function<void(ComposioState&)>& f);

std::optional<std::string> composio_cached_key(const std::filesystem::path& data_dir);
void remember_composio_key(const std::filesystem::path& data_dir, std::string key);
// The next Composio call reads the key from the secret store again.
void forget_cached_composio_key(const std::filesystem::path& data_dir);

}  // namespace pellakin::vault
