#pragma once
// A turn's end that the database refuses (a full disk, another program holding the write lock)
// would leave the task running and its agent's queue held until the next start: it is written
// again every 2 s until it goes, and said so on standard error and in the chat.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellakin::run {

inline constexpr std::chrono::seconds unsaved_end_retry{2};

void say_end_not_saved(int64_t task_id, std::string_view why);
void say_end_saved(int64_t task_id);
// The chat's note once the end is saved.
std::string unsaved_end_note(std::string_view why);

}  // namespace pellakin::run
