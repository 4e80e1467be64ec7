#include "engine/src/connector_sync/approvals_mirror.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "base/crypto/sha256.hpp"
#include "engine/src/approvals/answers.hpp"
#include "engine/src/connector/run_options.hpp"
#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/connector_sync/transport.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t resolved_cards_kept_ms = 3'600'000;
constexpr int64_t cards_at_most = 50;
constexpr const char* mirrored_kinds = "('command', 'file', 'tool', 'other')";

struct MirroredApproval {
  int64_t id = 0;
  int64_t created_at = 0;
  std::string agent_remote_id;
  std::string kind, title, detail, status;
};

std::vector<MirroredApproval> read_mirrored_approvals(core::Core& core, int64_t now_ms) {
  auto rows = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::vector<MirroredApproval>> {
    auto st = db.query(fmt::format(
                           "SELECT a.id, a.created_at, (SELECT MIN(c.remote_id) FROM connector_agents c "
                           "WHERE c.local_id = a.agent_id), a.kind, a.title, a.detail, a.status FROM approvals a "
                           "WHERE a.agent_id IN (SELECT local_id FROM connector_agents) AND a.kind IN {} "
                           "AND (a.status = 'pending' OR a.resolved_at >= ?1) ORDER BY a.id DESC LIMIT ?2",
                           mirrored_kinds),
                       now_ms - resolved_cards_kept_ms, cards_at_most);
    if (!st) return std::unexpected(st.error());
    std::vector<MirroredApproval> out;
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) return out;
      out.push_back({st->int64(0), st->int64(1), st->text(2), st->text(3), st->text(4), st->text(5), st->text(6)});
    }
  });
  if (!rows) return {};
  return std::move(*rows);
}

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

int64_t approval_wait_ms(core::Core& core) {
  auto limit = core.approval_wait_limit.snapshot();
  const auto seconds = limit.count();
  if (seconds > std::numeric_limits<int64_t>::max() / 1000) return std::numeric_limits<int64_t>::max();
  if (seconds < std::numeric_limits<int64_t>::min() / 1000) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds) * 1000;
}

std::optional<int64_t> decision_number(const Json& decision, const char* key) {
  auto it = decision.find(key);
  if (it == decision.end()) return std::nullopt;
  auto value = json::as_int64(*it);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// The approval still stands as its card showed it: pending, of a mirrored kind and agent, made
// at that time, with the same text.
bool decision_matches(core::Core& core, int64_t id, int64_t created_at_ms, const std::string& digest) {
  auto row = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::optional<MirroredApproval>> {
    auto st = db.query(fmt::format("SELECT kind, title, detail, status, created_at FROM approvals WHERE id = ?1 "
                                   "AND agent_id IN (SELECT local_id FROM connector_agents) AND kind IN {}",
                                   mirrored_kinds),
                       id);
    if (!st) return std::unexpected(st.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<MirroredApproval>();
    return MirroredApproval{id, st->int64(4), {}, st->text(0), st->text(1), st->text(2), st->text(3)};
  });
  if (!row || !*row) return false;
  const auto& a = **row;
  if (a.status != "pending" || a.created_at != created_at_ms) return false;
  return approval_card_digest(a.kind, a.title, a.detail) == digest;
}

void apply_decisions(core::Core& core, const Json& data) {
  if (!data.is_object()) return;
  auto list = data.find("decisions");
  if (list == data.end() || !list->is_array()) return;
  for (const auto& d : *list) {
    if (!d.is_object()) continue;
    auto id = decision_number(d, "id");
    auto created = decision_number(d, "created_at_ms");
    auto word = d.find("decision");
    auto digest = d.find("digest");
    if (!id || !created || word == d.end() || !word->is_string() || digest == d.end() || !digest->is_string()) continue;
    const auto& decision = word->get_ref<const std::string&>();
    if (decision != "allow" && decision != "deny") continue;
    if (!decision_matches(core, *id, *created, digest->get_ref<const std::string&>())) continue;
    (void)approvals::answer_approval_row(core, *id, decision, std::nullopt, false);
  }
}

}  // namespace

std::string approval_card_digest(std::string_view kind, std::string_view title, std::string_view detail) {
  std::string bytes(kind);
  bytes.push_back('\0');
  bytes += one_line_text(title);
  bytes.push_back('\0');
  bytes += multi_line_text(detail);
  return crypto::sha256_hex(bytes);
}

bool mirrored_approval_pending(core::Core& core) {
  auto pending = core.with_db([](sqlite::Database& db) {
    return db.query_value<int64_t>(fmt::format("SELECT EXISTS(SELECT 1 FROM approvals WHERE status = 'pending' "
                                               "AND kind IN {} AND agent_id IN (SELECT local_id FROM connector_agents))",
                                               mirrored_kinds));
  });
  return pending && pending->value_or(0);
}

rt::Task<void> mirror_approvals(ConnectorState& state) {
  core::Core& core = *state.core;
  const int64_t now = state.clocks.wall();
  const int64_t wait_ms = approval_wait_ms(core);
  Json cards = Json::array();
  bool pending = false;
  for (const auto& a : read_mirrored_approvals(core, now)) {
    std::string title = one_line_text(a.title);
    if (title.empty()) continue;
    pending = pending || a.status == "pending";
    cards.push_back({{"id", a.id},
                     {"created_at_ms", a.created_at},
                     {"agent_id", a.agent_remote_id},
                     {"kind", a.kind},
                     {"title", std::move(title)},
                     {"detail", multi_line_text(a.detail)},
                     {"expires_at_ms", saturating_add(a.created_at, wait_ms)},
                     {"status", a.status}});
  }
  // One more call after the last pending card went, so the service sees it resolved.
  if (!pending && !state.approvals_had_pending) co_return;
  auto posting = post_runtime(state, "runtime/approvals", Json{{"cards", std::move(cards)}});
  auto answer = co_await std::move(posting);
  if (!answer) {
    connector_warn(state, "approvals", answer.error().text());
    co_return;
  }
  state.approvals_had_pending = pending;
  apply_decisions(core, *answer);
}

}  // namespace pellakin::connector
