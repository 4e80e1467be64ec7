#include "desktop/src/commands/notifications.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "desktop/src/account/notification_poller.hpp"
#include "desktop/src/account/notification_state.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/links/url_class.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/window/main_window.hpp"

namespace pellakin::desktop {
namespace {

bool href_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Control characters: below U+0020, U+007F and U+0080 to U+009F (in UTF-8: C2 80 to C2 9F).
bool href_holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

Json project_list_json(const std::vector<capture::ProjectPair>& projects) {
  Json list = Json::array();
  for (const auto& p : projects) {
    Json entry = Json::object();
    entry["id"] = p.id;
    entry["name"] = p.name;
    list.push_back(std::move(entry));
  }
  return list;
}

Json notification_cache_json(NotificationState& notices) {
  NotificationCache copy;
  {
    std::lock_guard lock(notices.mutex);
    copy = notices.recent;
  }
  Json items = Json::array();
  for (const auto& n : copy.items) items.push_back(notif_json(n));
  Json out = Json::object();
  out["unread"] = copy.unread;
  out["items"] = std::move(items);
  return out;
}

}  // namespace

rt::Task<Result<Json>> recent_notifications_command(CommandInputs in) {
  auto app = in.state<AppState>();
  auto notices = in.state<NotificationState>();
  auto link = in.shell().main_thread_link();
  Shell* shell = &in.shell();
  auto fetching = api_request_inner(app->service, "GET", "/notifications", {{"limit", "10"}}, std::nullopt, std::nullopt);
  auto answer = co_await std::move(fetching);
  if (answer) {
    auto page = parse_notification_page(*answer);
    const uint32_t unread = page.unread;
    {
      std::lock_guard lock(notices->mutex);
      notices->recent = NotificationCache{std::move(page.items), unread};
    }
    notices->unread = unread;
    link->post([shell, unread] { set_unread_count(*shell, unread); });
  }
  co_return notification_cache_json(*notices);
}

rt::Task<Result<Json>> open_notification_command(CommandInputs in) {
  auto app = in.state<AppState>();
  auto notices = in.state<NotificationState>();
  const std::string id = in.text("id");
  std::optional<Notif> found;
  {
    std::lock_guard lock(notices->mutex);
    for (const auto& n : notices->recent.items)
      if (n.id == id) {
        found = n;
        break;
      }
  }
  if (!found) co_return Json(nullptr);
  auto link = in.shell().main_thread_link();
  Shell* shell = &in.shell();
  if (found->href)
    if (auto address = notification_link(app->base_url, *found->href))
      link->post([shell, address = *address] { show_main_window(*shell, address); });
  if (!found->read) {
    uint32_t unread = 0;
    {
      std::lock_guard lock(notices->mutex);
      for (auto& n : notices->recent.items)
        if (n.id == id) {
          n.read = true;
          break;
        }
      if (notices->recent.unread > 0) --notices->recent.unread;
      unread = notices->recent.unread;
    }
    notices->unread = unread;
    link->post([shell, unread] {
      set_unread_count(*shell, unread);
      emit_to_tray_and_capture(*shell, "notifications-changed");
    });
    auto marking = api_request_async(app->service, "/notifications/read", Json{{"id", id}}, std::nullopt);
    (void)co_await std::move(marking);
  }
  co_return Json(nullptr);
}

rt::Task<Result<Json>> list_projects_command(CommandInputs in) {
  auto projects = in.state<ProjectListState>();
  if (!in.flag("refresh")) co_return project_list_json(cached_projects(*projects));
  auto listing = refresh_projects(in.state<AppState>(), projects);
  auto fresh = co_await std::move(listing);
  if (fresh) co_return project_list_json(*fresh);
  if (fresh.error().status == 401) co_return Json::array();
  co_return project_list_json(cached_projects(*projects));
}

std::optional<std::string> notification_link(std::string_view base, std::string_view href) {
  while (!href.empty() && href_space_byte(href.front())) href.remove_prefix(1);
  while (!href.empty() && href_space_byte(href.back())) href.remove_suffix(1);
  if (href.empty() || href.front() != '/' || href.starts_with("//") || href.find('\\') != std::string_view::npos ||
      href_holds_control(href))
    return std::nullopt;
  auto base_url = boost::urls::parse_absolute_uri(base);
  auto reference = boost::urls::parse_relative_ref(href);
  if (!base_url || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base_url, *reference, resolved)) return std::nullopt;
  std::string address(resolved.buffer());
  auto origin = http_origin(address);
  auto base_origin = http_origin(base);
  if (!origin || !base_origin || *origin != *base_origin) return std::nullopt;
  if (classify_url(base, address) != UrlClass::InApp) return std::nullopt;
  return address;
}

rt::Task<Result<Json>> sign_out_command(CommandInputs in) {
  auto signing_out = sign_out(in.shell(), in.state<AppState>());
  co_await std::move(signing_out);
  co_return Json(nullptr);
}

}  // namespace pellakin::desktop
