#pragma once
// Small rules that several subsystems share: UTC time stamps, leading digits, path labels, URL
// hosts, hexadecimal pairs, the standing-instruction resend rule and the engine-choice compare.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/model_choice.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::pipeline {

// "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, the year padded to at least 4 digits, signed when
// negative); milliseconds are floored, so -1 gives 1969-12-31T23:59:59Z.
std::string format_utc_time_ms(int64_t ms);

// The leading ASCII digits; empty when the text does not start with one.
std::string leading_digits(std::string_view text);

// The path's file name as text (invalid UTF-8 replaced), control characters dropped, at most 80
// characters; empty when the path has no file name.
std::string path_label_80(const std::filesystem::path& path);

// The host of a URL in lower case: user information, port and trailing dots removed, an IPv6
// literal without its brackets; none without "://" or when nothing is left.
std::optional<std::string> url_host(std::string_view url);

// The first text of at least 4 bytes.
std::optional<std::string> first_text_of_min_4(const std::vector<std::string>& texts);

// Both slots equal: both absent, or both present with equal model and effort.
bool same_optional_pair(const agent::EngineChoice& a, const agent::EngineChoice& b);

// The saver row of a chat: (level, sent count), none when there is none.
using SaverRow = std::pair<std::string, int64_t>;
Result<std::optional<SaverRow>> read_saver_state(sqlite::Statement& st, std::string_view agent_id, int64_t thread_key);
// The standing instructions go out again: no row, another level, or more than 7 turns since.
bool saver_resend_due(const std::optional<SaverRow>& row, std::string_view level, int64_t turn);

}  // namespace pellakin::pipeline
