#include "desktop/src/app/system_notifications.hpp"

namespace pellakin::desktop {

void show_notification(Shell& shell, const std::string& title, const std::string& body) {
  (void)shell.notify(title, body);
}

}  // namespace pellakin::desktop
