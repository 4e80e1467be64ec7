#pragma once
// Text search across the engine's data: agents, chat messages, routine prompts and the files
// past runs changed, without regard to letter case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

struct SearchHit {
  std::string kind;  // "agent", "message", "routine" or "file"
  std::string agent_id;
  std::string id;
  std::string title;
  std::string snippet;
  std::optional<int64_t> message_id;
  std::optional<std::string> path;
  bool has_thread = false;  // message hits only carry "threadId"
  std::optional<int64_t> thread_id;
};

// Whether the full lower-case form of `text` contains `needle` (already lower-cased).
bool text_matches(std::string_view text, std::string_view needle);
// At most 160 characters of the white-space-collapsed text around the needle's first match.
std::string make_snippet(std::string_view text, std::string_view needle);

// Holds the database lock for the whole search. Blocks.
Result<std::vector<SearchHit>> run_search(core::Core& core, std::string_view query,
                                          std::optional<std::string> scope, std::optional<int64_t> limit);
std::string search_hits_json(const std::vector<SearchHit>& hits);

struct SearchRequest {
  std::string query;
  std::optional<std::string> scope;
  std::optional<int64_t> limit;
};
inline constexpr auto search_args = dispatch::arg_fields<SearchRequest>({
    dispatch::arg<&SearchRequest::query>("query"),
    dispatch::arg<&SearchRequest::scope>("scope"),
    dispatch::arg<&SearchRequest::limit>("limit"),
});
rt::Task<dispatch::CommandReply> search_command(dispatch::CommandContext ctx, SearchRequest r);

}  // namespace pellakin::chat
