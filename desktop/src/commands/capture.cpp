// The quick capture window's commands: the live preview of the typed line and the capture itself.
#include "desktop/src/commands/bodies.hpp"

#include <time.h>

#include "desktop/src/commands/account.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/capture/quick_capture.hpp"

namespace pellakin::desktop {
namespace {

std::chrono::year_month_day local_today() {
  const time_t now = ::time(nullptr);
  struct tm parts{};
  localtime_r(&now, &parts);
  return std::chrono::year_month_day{std::chrono::year(parts.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(parts.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(parts.tm_mday))};
}

std::optional<std::string> default_project_id(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings.default_project_id;
}

capture::ItemKind kind_hint(const std::optional<std::string>& kind) {
  return kind ? capture::read_item_kind(*kind).value_or(capture::ItemKind::task) : capture::ItemKind::task;
}

}  // namespace

Result<Json> parse_capture_command(const CommandInputs& in) {
  auto state = in.state<AppState>();
  const auto projects = cached_projects(*in.state<ProjectListState>());
  const auto today = local_today();
  return capture::capture_preview_json(in.text("text"), in.optional_text("kind"), projects,
                                       default_project_id(*state), today);
}

rt::Task<Result<Json>> capture_command(CommandInputs in) {
  auto state = in.state<AppState>();
  const auto parsed = capture::parse_quick_capture(in.text("text"), kind_hint(in.optional_text("kind")),
                                                   cached_projects(*in.state<ProjectListState>()), local_today());
  auto request = capture::build_capture_request(parsed, default_project_id(*state));
  if (!request) co_return std::unexpected(request.error());
  auto queuing = queue_voice_note(in.shell(), parsed.kind, std::move(*request));
  auto outcome = co_await std::move(queuing);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return save_status_json(*outcome);
}

}  // namespace pellakin::desktop
