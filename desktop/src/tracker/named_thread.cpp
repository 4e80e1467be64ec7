#include "desktop/src/tracker/named_thread.hpp"

#include <memory>

namespace pellakin::desktop::tracker {
namespace {

void* run_named_thread_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::optional<pthread_t> start_named_thread(const char* name, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attr, kTrackerStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run_named_thread_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  owned.release();
  pthread_setname_np(thread, name);
  return thread;
}

bool start_detached_thread(const char* name, std::function<void()> body) {
  auto thread = start_named_thread(name, std::move(body));
  if (!thread) return false;
  pthread_detach(*thread);
  return true;
}

}  // namespace pellakin::desktop::tracker
