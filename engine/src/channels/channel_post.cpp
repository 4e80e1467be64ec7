#include "engine/src/channels/channel_post.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/char_class.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/channels/channel_dispatch.hpp"

namespace pellakin::channels {
namespace {

// "readonly" 0, "ask" 1, "edit" 2, anything else 3.
int access_level(std::string_view access) {
  if (access == "readonly") return 0;
  if (access == "ask") return 1;
  if (access == "edit") return 2;
  return 3;
}

sqlite::Result<int64_t> count_value(sqlite::Database& db, std::string_view sql, const auto&... args) {
  auto v = db.query_value<int64_t>(sql, args...);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

}  // namespace

bool is_mention_char(char32_t c) { return c == '-' || c == '.' || c == '_' || text::is_letter_or_digit(c); }

std::vector<std::string> collect_mentions(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  bool collecting = false;
  auto finish = [&] {
    std::string_view w = word;
    while (!w.empty() && (w.back() == '.' || w.back() == '-' || w.back() == '_')) w.remove_suffix(1);
    if (!w.empty()) out.push_back(text::to_lower(w));
    collecting = false;
  };
  // An "@" starts a mention at the text's start or after a character that is neither "@" nor a
  // mention character, so the one inside an e-mail address starts none.
  bool may_start = true;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(s, pos);
    if (collecting) {
      if (is_mention_char(c)) {
        word.append(s.substr(at, pos - at));
        continue;
      }
      finish();
      may_start = false;  // right after a mention character, or after a bare "@"
    }
    if (c == '@' && may_start) {
      collecting = true;
      word.clear();
      continue;
    }
    may_start = c != '@' && !is_mention_char(c);
  }
  if (collecting) finish();
  return out;
}

std::string join_agent_names(const std::vector<agent::Agent>& agents) {
  std::string out;
  for (const auto& a : agents) {
    if (!out.empty()) out += ", ";
    out += a.name;
  }
  return out;
}

sqlite::Result<ChannelTaskRow> insert_channel_task(sqlite::Database& db, int64_t channel_id,
                                                   std::string_view agent_id, int64_t request_message_id,
                                                   std::string_view instruction, int64_t root_message_id,
                                                   int64_t depth, core::EffectBatch& batch,
                                                   std::optional<uint8_t> sender_reach) {
  std::optional<int64_t> reach;
  if (sender_reach) reach = *sender_reach;
  return take_returned_channel_task(
      db.query(fmt::format("INSERT INTO channel_tasks (channel_id, agent_id, request_message_id, instruction, state, "
                           "root_message_id, depth, created_at, updated_at, sender_reach) "
                           "VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?6, ?7, ?7, ?8) RETURNING {}",
                           CHANNEL_TASK_COLUMNS),
               channel_id, agent_id, request_message_id, instruction, root_message_id, depth, now_unix_ms(), reach),
      batch);
}

const approvals::AgentBeyond* WalledReach::find(std::string_view agent_id) const {
  auto it = std::find_if(beyond.begin(), beyond.end(), [&](const approvals::AgentBeyond& b) { return b.id == agent_id; });
  return it == beyond.end() ? nullptr : &*it;
}

bool WalledReach::holds(std::string_view agent_id) const { return unreadable || find(agent_id); }

bool WalledReach::walled(std::string_view agent_id) const {
  const auto* held = unreadable ? nullptr : find(agent_id);
  return held && !(held->gained & approvals::no_walls);
}

std::optional<WalledReach> walled_reach(core::Core& core, const agent::Agent& author, std::optional<int64_t> started) {
  approvals::RunReach own = approvals::calling_run_reach(core, author);
  if (started) own.grants &= static_cast<uint8_t>(*started);
  if (!approvals::walled(own)) return std::nullopt;
  auto beyond = approvals::agents_beyond(core, author, own);
  if (!beyond) return WalledReach{{}, true, 0};
  return WalledReach{std::move(*beyond), false, approvals::task_sender_of(author, own).reach};
}

sqlite::Result<std::vector<std::string>> channel_post(sqlite::Database& db, const Channel& channel,
                                                      const ChannelMessage& message,
                                                      const std::optional<agent::Agent>& author,
                                                      core::EffectBatch& batch,
                                                      const std::optional<WalledReach>& reach,
                                                      std::vector<std::string>* held, bool* held_walled) {
  auto loaded = load_member_agents(db, channel.member_ids);
  if (!loaded) return std::unexpected(loaded.error());
  const std::vector<agent::Agent>& members = *loaded;

  const auto mentions = collect_mentions(message.content);
  const bool everyone = std::find(mentions.begin(), mentions.end(), "everyone") != mentions.end();
  std::vector<agent::Agent> targets;
  for (const auto& m : members) {
    if (everyone || std::find(mentions.begin(), mentions.end(), mention_handle(m.name)) != mentions.end()) {
      targets.push_back(m);
    }
  }
  if (targets.empty() && !author) {
    auto lead = std::find_if(members.begin(), members.end(),
                             [&](const agent::Agent& m) { return channel.lead_agent_id == m.id; });
    if (lead != members.end()) {
      targets.push_back(*lead);
    } else if (members.size() == 1) {
      targets.push_back(members.front());
    } else {
      auto notice = post_system_message(db, channel.id, "Mention an agent with @name or set a lead", batch);
      if (!notice) return std::unexpected(notice.error());
      return std::vector<std::string>();
    }
  }
  const int64_t root = message.root_id.value_or(message.id);

  std::vector<std::string> notices;
  auto take_out = [&](auto&& drop) {
    std::vector<agent::Agent> kept, dropped;
    for (auto& t : targets) (drop(t) ? dropped : kept).push_back(std::move(t));
    targets = std::move(kept);
    return dropped;
  };
  if (auto hidden = take_out([](const agent::Agent& t) { return t.hidden; }); !hidden.empty()) {
    notices.push_back(fmt::format("Skipped hidden agents: {}", join_agent_names(hidden)));
  }
  // The limits between agents: the owner's own posts pass them.
  if (author) {
    take_out([&](const agent::Agent& t) { return t.id == author->id; });
    std::optional<sqlite::Error> failed;
    take_out([&](const agent::Agent& t) {
      auto busy = count_value(db,
                              "SELECT COUNT(*) FROM channel_tasks WHERE root_message_id = ?1 AND agent_id = ?2 "
                              "AND state IN ('queued', 'running')",
                              root, t.id);
      if (!busy) failed = busy.error();
      return busy && *busy > 0;
    });
    if (failed) return std::unexpected(*failed);
    const int own = access_level(author->access);
    if (auto above = take_out([&](const agent::Agent& t) { return access_level(t.access) > own; }); !above.empty()) {
      notices.push_back(
          fmt::format("Skipped agents with more access than {}: {}", author->name, join_agent_names(above)));
    }
    if (reach) {
      auto unwalled = take_out([&](const agent::Agent& t) { return reach->holds(t.id); });
      if (!unwalled.empty()) {
        const bool walled = std::any_of(unwalled.begin(), unwalled.end(),
                                        [&](const agent::Agent& a) { return reach->walled(a.id); });
        const std::string who = walled ? fmt::format("whose runs reach more than {}'s", author->name)
                                       : std::string("without the sandbox");
        notices.push_back(fmt::format(
            "Skipped agents {}, whose turns {}'s sandboxed run cannot start (mention them yourself to hand it on): {}",
            who, author->name, join_agent_names(unwalled)));
        if (held)
          for (const auto& a : unwalled) held->push_back(a.name);
        if (held_walled) *held_walled = walled;
      }
    }
    if (message.depth >= kRefusedDepth && !targets.empty()) {
      auto deep = take_out([](const agent::Agent&) { return true; });
      // The notice names the last depth that may still hand work on.
      notices.push_back(fmt::format("Delegation limit reached (depth {}): skipped {}", kRefusedDepth - 1,
                                    join_agent_names(deep)));
    }
  }
  auto used = count_value(db, "SELECT COUNT(*) FROM channel_tasks WHERE root_message_id = ?1", root);
  if (!used) return std::unexpected(used.error());
  const auto allowed = static_cast<std::size_t>(std::max<int64_t>(0, kTasksPerExchange - *used));
  if (targets.size() > allowed) {
    std::vector<agent::Agent> over(targets.begin() + static_cast<std::ptrdiff_t>(allowed), targets.end());
    targets.resize(allowed);
    notices.push_back(fmt::format("Task limit reached ({} per message): skipped {}", kTasksPerExchange,
                                  join_agent_names(over)));
  }

  std::vector<std::string> names;
  for (const auto& t : targets) {
    auto row = insert_channel_task(db, channel.id, t.id, message.id, message.content, root, message.depth, batch,
                                   reach ? std::optional<uint8_t>(reach->own) : std::nullopt);
    if (!row) return std::unexpected(row.error());
    names.push_back(t.name);
  }
  for (const auto& n : notices) {
    if (auto r = post_system_message(db, channel.id, n, batch); !r) return std::unexpected(r.error());
  }
  return names;
}

}  // namespace pellakin::channels
