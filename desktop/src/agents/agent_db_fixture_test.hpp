#pragma once
// A time.db made by the tracker's schema step and filled as the session ingest fills it:
// one session file per call, its events as one span, and usage rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/store/time_schema.hpp"

namespace pellakin::desktop::agents {

// 2026-03-10 00:00 UTC.
inline constexpr int64_t kAgentDayMs = 1'773'100'800'000;
inline constexpr int64_t kMinuteMs = 60'000;

struct AgentDbFixture {
  time::TimeDb db;
  int next_file = 0;

  explicit AgentDbFixture(const std::filesystem::path& path) {
    auto opened = time::open_time_db(path, time::TimeDbMode::writer);
    EXPECT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
    EXPECT_TRUE(time::create_time_schema(db, kAgentDayMs, "/home/ada"));
    EXPECT_TRUE(time::create_agent_usage_table(db));
  }

  void exec(const std::string& sql) {
    auto r = db.db.exec(sql);
    EXPECT_TRUE(r) << r.error().message << "\n" << sql;
  }

  // A project named `name` for the working folder `path`.
  void add_project(const std::string& key, const std::string& name, const std::string& path) {
    exec("INSERT INTO project(key, name, created_ms) VALUES ('" + key + "', '" + name + "', 0)");
    exec("INSERT INTO project_alias(project_id, kind, value, origin, valid_from_ms) VALUES ((SELECT id FROM project "
         "WHERE key = '" + key + "'), 'path', '" + path + "', 'user', 0)");
  }

  // A session file of `source` and folder session `folder` (a sub-agent when `agent` is set) whose
  // events at `times` (within one hour, ascending) make one span in `cwd`; the file's id.
  int64_t add_file(const std::string& source, const std::string& folder, const std::string& agent,
                   const std::string& cwd, const std::vector<int64_t>& times) {
    const int id = ++next_file;
    exec("INSERT OR IGNORE INTO agent_session(source, folder_session, agent_id, first_ms, last_ms) VALUES ('" +
         source + "', '" + folder + "', '" + agent + "', 0, 0)");
    const std::string session = "(SELECT id FROM agent_session WHERE source = '" + source +
                                "' AND folder_session = '" + folder + "' AND agent_id = '" + agent + "')";
    exec("INSERT INTO ingest_cursor(id, dev, inode, path, source, session_ref, size, offset, updated_ms) VALUES (" +
         std::to_string(id) + ", 1, " + std::to_string(id) + ", '/logs/" + std::to_string(id) + "', '" + source +
         "', " + session + ", 0, 0, 0)");
    std::string ev;
    for (int64_t t : times) {
      const auto word = static_cast<uint32_t>(((t - times.front()) << 2) | 1);
      char hex[9];
      std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", word & 255, (word >> 8) & 255, (word >> 16) & 255, word >> 24);
      ev += hex;
    }
    exec("INSERT INTO agent_span(session_ref, file_id, start_ms, end_ms, tz_off_min, local_day, cwd, n_events, ev) "
         "VALUES (" + session + ", " + std::to_string(id) + ", " + std::to_string(times.front()) + ", " +
         std::to_string(times.back()) + ", 0, 0, '" + cwd + "', " + std::to_string(times.size()) + ", X'" + ev + "')");
    return id;
  }

  struct Usage {
    std::string msg_key;
    std::optional<std::string> model, cwd, speed;
    int64_t ts_ms = 0;
    int64_t input = 0, output = 0;
  };
  void add_usage(int64_t file_id, const std::string& source, const std::vector<Usage>& rows) {
    for (const auto& u : rows) {
      auto st = db.db.query(
          "INSERT INTO agent_usage(file_id, source, msg_key, ts_ms, local_day, cwd, model, input, output, speed) "
          "VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?)",
          file_id, source, u.msg_key, u.ts_ms, u.cwd, u.model, u.input, u.output, u.speed);
      ASSERT_TRUE(st) << st.error().message;
      auto ran = st->run();
      ASSERT_TRUE(ran) << ran.error().message;
    }
  }
};

// Times from `first` to `last` (inclusive) every `step` ms.
inline std::vector<int64_t> every(int64_t first, int64_t last, int64_t step = kMinuteMs) {
  std::vector<int64_t> out;
  for (int64_t t = first; t <= last; t += step) out.push_back(t);
  return out;
}

}  // namespace pellakin::desktop::agents
