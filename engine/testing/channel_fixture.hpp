#pragma once
// Tests only: an engine state with named agents and channels made through the owner's commands,
// and readers of what a channel holds. Agent tasks stay queued: no run loop is started.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/src/channels/channel_edit_commands.hpp"
#include "engine/src/channels/channel_message_commands.hpp"
#include "engine/src/channels/channel_post.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/testing/run_fixture.hpp"

namespace pellakin::channels {

using Words = std::vector<std::string>;

struct ChannelFixture : testing::RunFixture {
  std::vector<std::pair<std::string, Json>> events;

  ChannelFixture() {
    core().event_sink = [this](std::string_view name, const Json& payload) {
      events.emplace_back(std::string(name), payload);
    };
  }
  // An agent with that name, access "edit" unless told otherwise.
  void agent(const std::string& id, const std::string& name, const std::string& access = "edit", bool hidden = false) {
    add_agent(id);
    core().with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE agents SET name = ?2, access = ?3, hidden = ?4 WHERE id = ?1", id, name, access,
                       hidden);
    });
  }
  int64_t channel(const std::string& name, std::vector<std::string> members,
                  std::optional<std::string> lead = std::nullopt) {
    auto c = create_channel(core(), NewChannel{name, std::nullopt, std::nullopt, std::move(members), std::move(lead)});
    if (!c) throw std::runtime_error(c.error());
    return c->id;
  }
  int64_t post(int64_t channel, const std::string& text) {
    auto m = post_channel_message(core(), channel, text);
    if (!m) throw std::runtime_error(m.error());
    return m->id;
  }
  // A post of an agent working on a request of that exchange, handed on as the run end does.
  std::vector<std::string> agent_post(int64_t channel, const std::string& agent_id, const std::string& text,
                                      int64_t root, int64_t depth, std::vector<std::string>* held = nullptr) {
    // The author's walls are read before the post's lock, as the post tool and the run end do.
    auto loaded = core().with_db([&](sqlite::Database& db) { return agent::load_agent(db, agent_id).value(); });
    auto reach = loaded ? walled_reach(core(), *loaded) : std::nullopt;
    return core().with_db([&](sqlite::Database& db) {
      core::EffectBatch batch;
      auto c = load_channel(db, channel).value().value();
      auto m = insert_channel_message(db, channel, "agent", agent_id, text, root, depth, batch).value();
      auto author = agent::load_agent(db, agent_id).value();
      return channel_post(db, c, m, author, batch, reach, held).value();
    });
  }
  // The agent's runs sandboxed (a claude agent with coding and its sandbox on), or not.
  void sandboxed(const std::string& id, bool on) {
    core().with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE agents SET coding_json = ?2 WHERE id = ?1", id,
                       on ? R"({"enabled":true,"sandbox":true})" : R"({"enabled":true,"sandbox":false})");
    });
  }
  // "agent:state" of every request, in id order.
  std::vector<std::string> requests(int64_t channel) {
    return column("SELECT agent_id || ':' || state || ':' || IFNULL(task_id, '-') FROM channel_tasks "
                  "WHERE channel_id = " + std::to_string(channel) + " ORDER BY id");
  }
  std::vector<std::string> notices(int64_t channel) {
    return column("SELECT content FROM channel_messages WHERE author = 'system' AND channel_id = " +
                  std::to_string(channel) + " ORDER BY id");
  }
  std::vector<std::string> column(const std::string& sql) {
    return core().with_db([&](sqlite::Database& db) {
      std::vector<std::string> out;
      auto st = db.prepare(sql).value();
      while (st.step().value()) out.push_back(st.text(0));
      return out;
    });
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

}  // namespace pellakin::channels
