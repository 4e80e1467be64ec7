#pragma once
// A turn's end that the database refuses (a full disk, another program holding the write lock)
// would leave the task running and its agent's queue held until the next start: it is written
// again every 2 s until it goes, and said so on standard error and in the chat.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/runtime.hpp"

namespace pellakin::run {

inline constexpr std::chrono::seconds unsaved_end_retry{2};

// The chat's note once the end is saved.
std::string unsaved_end_note(std::string_view why);

// One try at writing an end: why the database refused it, or nothing once it is written.
using EndSave = std::function<std::optional<std::string>()>;

// Tries `save` until it goes, every `unsaved_end_retry` after a refusal, saying on standard error
// that the end of `task_id` waits and then that it is saved. The first refusal's reason, for the
// chat's note (`unsaved_end_note`); nothing when the first try went.
rt::Task<std::optional<std::string>> retry_until_saved(int64_t task_id, EndSave save);

}  // namespace pellakin::run
