#include "engine/src/computer/computer_log_command.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::computer {

int64_t computer_log_limit(std::optional<int64_t> asked) {
  if (!asked) return 100;
  return std::clamp<int64_t>(*asked, 1, 500);
}

Result<dispatch::BlockingJob> list_computer_log_command(const dispatch::CommandContext& ctx,
                                                        dispatch::AgentLimitRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, id = std::move(r.agent_id),
                                n = computer_log_limit(r.limit)]() -> dispatch::CommandReply {
    return core->with_db([&](sqlite::Database& db) -> dispatch::CommandReply {
      auto st = db.query(
          "SELECT id, ts, agent_id, task_id, class, action, target, decision, detail FROM computer_log "
          "WHERE agent_id = ?1 ORDER BY id DESC LIMIT ?2",
          id, n);
      if (!st) return fail(st.error().message);
      Json list = Json::array();
      while (true) {
        auto row = st->step();
        if (!row) return fail(row.error().message);
        if (!*row) break;
        Json e = Json::object();
        e["id"] = st->get<int64_t>(0);
        e["ts"] = st->get<int64_t>(1);
        e["agentId"] = st->get<std::string>(2);
        auto task = st->get<std::optional<int64_t>>(3);
        e["taskId"] = task ? Json(*task) : Json();
        e["class"] = st->get<std::string>(4);
        e["action"] = st->get<std::string>(5);
        e["target"] = st->get<std::string>(6);
        e["decision"] = st->get<std::string>(7);
        e["detail"] = st->get<std::string>(8);
        list.push_back(std::move(e));
      }
      return json::write(list);
    });
  });
}

}  // namespace pellakin::computer
