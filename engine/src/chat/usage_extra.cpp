#include "engine/src/chat/usage_extra.hpp"

namespace pellakin::chat {

sqlite::Result<void> insert_usage_extra(sqlite::Database& db, const UsageExtra& u) {
  auto r = db.execute(
      "INSERT INTO usage_extra (agent_id, ts, model, input_tokens, output_tokens, cache_read_tokens, "
      "cache_write_tokens, cache_write_1h_tokens, cost_usd, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      u.agent_id, u.at, u.model, u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_write_tokens,
      u.cache_write_1h_tokens, u.cost_usd, u.source);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace pellakin::chat
