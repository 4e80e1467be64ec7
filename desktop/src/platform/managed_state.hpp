#pragma once
// The application's managed state: at most one shared object per type, registered once (a
// second registration keeps the first) and looked up by type from any thread.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace pellakin::desktop {

class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object, std::string name) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    objects_.try_emplace(std::type_index(typeid(T)), Entry{std::move(object), std::move(name)});
  }

  // Nothing when the type was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  // Forgets every object; each ends once no other holder is left. Registrations after this are
  // refused, so a thread still at work finds nothing.
  void clear() {
    std::map<std::type_index, Entry> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(objects_);
      closed_ = true;
    }
    // Destroyed here, outside the lock: an object's teardown may look others up.
  }

  // The names of the registered objects, in registration order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, std::string>> ordered;
    for (const auto& [type, entry] : objects_) ordered.emplace_back(entry.order, entry.name);
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> out;
    for (auto& [order, name] : ordered) out.push_back(std::move(name));
    return out;
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::string name;
    int order = next_order();
  };
  static int next_order() {
    static std::atomic<int> counter{0};
    return counter++;
  }

  mutable std::mutex mutex_;
  std::map<std::type_index, Entry> objects_;
  bool closed_ = false;
};

}  // namespace pellakin::desktop
