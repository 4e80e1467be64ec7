#pragma once
// The app's own cache of its elements, read over D-Bus. One GetItems call hands over every element the app keeps (path, parent, index, child count,
// interfaces, name, role, states), so a walk needs one round trip per element only for its
// bounds and text instead of a dozen. Elements the app left out of it are read in as a walk
// reaches them (fill_gap).
#include <atspi/atspi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pk_worker {

// An element's bounds on the screen.
struct Extents {
  int x = 0, y = 0, width = 0, height = 0;
};

struct CacheItem {
  std::string path, parent;
  int index = 0, child_count = 0;
  std::string name;
  uint32_t role = 0;
  uint64_t states = 0;
  bool text = false, component = false;
  std::vector<std::size_t> children;
  // Read ahead with the other elements of a gap (see fill_gap).
  std::optional<std::optional<Extents>> extents;
  std::optional<std::optional<std::string>> shown_text;
  bool has(AtspiStateType st) const { return (states >> static_cast<unsigned>(st)) & 1U; }
};

struct AppCache {
  std::string bus_name;
  DBusConnection* bus = nullptr;
  std::deque<CacheItem> items;  // grows while a walk fills gaps; references stay valid
  std::map<std::string, std::size_t> by_path;
};

// The app's cache as GetItems hands it over, each element's children in their order; none when
// the app keeps no cache or does not answer.
std::optional<AppCache> read_app_cache(AtspiAccessible* app);

// An element's bounds and its text: as fill_gap read them ahead, else asked of the app.
std::optional<Extents> cached_extents(const AppCache& cache, const CacheItem& item);
std::optional<std::string> cached_text(const AppCache& cache, const CacheItem& item);

std::string cached_role(const CacheItem& item);

// Reads the elements below a cached element that the app left out of its cache (the rows of a
// list that manages its children), level by level with all calls of a level in flight, up to
// `budget` elements. Afterwards each element reached has its children, properties, bounds and
// text in the cache.
void fill_gap(AppCache& cache, std::size_t root, std::size_t budget,
              const std::chrono::steady_clock::time_point& deadline);

}  // namespace pk_worker
