#include "engine/src/workspace/file_list_command.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/workspace/file_list.hpp"
#include "engine/src/workspace/folder_resolution.hpp"

namespace pellakin::workspace {

namespace {
constexpr std::size_t quick_open_query_chars = 200;
constexpr uint64_t quick_open_default_limit = 50;
constexpr uint64_t quick_open_max_limit = 200;
}  // namespace

rt::Task<dispatch::CommandReply> list_workspace_files_command(dispatch::CommandContext ctx,
                                                              ListWorkspaceFilesRequest r) {
  // Counted as received: white space that trimming would remove counts too.
  if (text::char_count(r.query) > quick_open_query_chars) co_return std::unexpected(std::string("Query is too long"));
  // Named first: g++ 12 destroys a temporary inside a co_await twice.
  auto blocking_job0 = rt::run_blocking([core = ctx.core, id = std::move(r.agent_id), thread = r.thread_id] {
    return resolve_workspace_folder(*core, id, thread);
  });
  auto folder = co_await std::move(blocking_job0);
  if (!folder) co_return std::unexpected(folder.error());
  const uint64_t cap = std::clamp<uint64_t>(r.limit.value_or(quick_open_default_limit), 1, quick_open_max_limit);
  auto load_run = load_workspace_files(*folder);
  FileList files = co_await std::move(load_run);
  Json out = Json::array();
  for (auto& hit : rank_workspace_files(*files, r.query, cap)) {
    Json o = Json::object();
    o["path"] = std::move(hit.path);
    o["score"] = hit.score;
    out.push_back(std::move(o));
  }
  co_return json::write(out);
}

}  // namespace pellakin::workspace
