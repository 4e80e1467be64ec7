#include "engine/src/run/unsaved_end.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "engine/src/rt/sleep.hpp"

namespace pellakin::run {
namespace {

void say_end_not_saved(int64_t task_id, std::string_view why) {
  std::fprintf(stderr, "error: task %lld ended but its end could not be saved (%.*s); trying again every %lld s\n",
               static_cast<long long>(task_id), static_cast<int>(why.size()), why.data(),
               static_cast<long long>(unsaved_end_retry.count()));
}

void say_end_saved(int64_t task_id) {
  std::fprintf(stderr, "task %lld: its end is saved\n", static_cast<long long>(task_id));
}

}  // namespace

std::string unsaved_end_note(std::string_view why) {
  return fmt::format(
      "This turn ended while its end could not be saved ({}); what it wrote in the chat meanwhile may be missing.",
      why);
}

rt::Task<std::optional<std::string>> retry_until_saved(int64_t task_id, EndSave save) {
  std::optional<std::string> first = save();
  if (!first) co_return std::nullopt;
  say_end_not_saved(task_id, *first);
  do {
    co_await rt::sleep_for(unsaved_end_retry);
  } while (save());
  say_end_saved(task_id);
  co_return first;
}

}  // namespace pellakin::run
