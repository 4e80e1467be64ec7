#pragma once
// The bridge's `read_page` tool: a public page rendered by the outside page reader program and
// answered as Markdown, one window of characters at a time.
#include <nlohmann/json_fwd.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::ipc {

// The page reader's path for this process: the first call sets it, later ones are ignored.
void set_page_reader_path(std::string path);
const std::optional<std::string>& page_reader_path();

inline constexpr std::string_view blocked_ranges =
    "0.0.0.0/8,10.0.0.0/8,100.64.0.0/10,127.0.0.0/8,169.254.0.0/16,172.16.0.0/12,192.168.0.0/16,::1/128,fc00::/7,"
    "fe80::/10";

// The page text (a window of it) for a `tools/call` of `read_page`, or the error shown to the
// agent. With `hosts`, an address of another host is refused (the run's network allow-list:
// "a.com", or "*.a.com" for the hosts below it). The program runs in its own process group,
// killed whole after `limit`.
Result<std::string> run_page_reader(const Json& params, const std::string& program,
                                    const std::optional<std::vector<std::string>>& hosts = std::nullopt,
                                    std::chrono::seconds limit = std::chrono::seconds(40));

}  // namespace pellakin::ipc
