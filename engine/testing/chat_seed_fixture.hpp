#pragma once
// Chats the chat tests start from.
#include <string>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {

// Agent "a1" with thread 1 (`columns`/`values` add to its row), hidden thread 2 and
// thread 3 of channel 7.
inline void add_a1_threads(testing::ChatEngine& e, const std::string& columns = "", const std::string& values = "") {
  e.add_agent("a1");
  e.add_channel(7);
  e.add_thread(1, "a1", columns, values);
  e.add_thread(2, "a1", ", hidden", ", 1");
  e.add_thread(3, "a1", ", channel_id", ", 7");
}

// Agents "a1" and "a2"; a1's threads 1 and 2; messages 1 and 2 (thread 1), 3 (thread 2), 4 and 5
// (main chat), 6 (agent a2, thread 1's id but another agent).
inline void add_six_messages(testing::ChatEngine& e) {
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_thread(1, "a1");
  e.add_thread(2, "a1");
  e.exec(R"(INSERT INTO messages (id, agent_id, role, content, created_at, thread_id) VALUES
      (1, 'a1', 'user', 'one', 0, 1), (2, 'a1', 'user', 'two', 0, 1), (3, 'a1', 'user', 'three', 0, 2),
      (4, 'a1', 'user', 'four', 0, NULL), (5, 'a1', 'user', 'five', 0, NULL), (6, 'a2', 'user', 'six', 0, 1))");
}

}  // namespace pellakin::chat
