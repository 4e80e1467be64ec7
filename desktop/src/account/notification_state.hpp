#pragma once
// The account's notifications as the windows were last answered with them, and the unread count
// the tray icon shows.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "desktop/src/account/notification_page.hpp"

namespace pellakin::desktop {

struct NotificationState {
  std::atomic<uint32_t> unread{0};  // as the service last reported it
  std::mutex mutex;
  NotificationCache recent;
};

}  // namespace pellakin::desktop
