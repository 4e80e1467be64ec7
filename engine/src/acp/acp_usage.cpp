#include "engine/src/acp/acp_usage.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/process/async.hpp"
#include "base/fs/file_info.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"

namespace pellakin::acp {
namespace {

std::optional<int64_t> first_count(const Json& usage, const char* camel, const char* snake) {
  for (const char* key : {camel, snake}) {
    auto it = usage.find(key);
    if (it == usage.end()) continue;
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
      return static_cast<int64_t>(it->get<uint64_t>());
    }
    if (it->is_number_integer()) return it->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

void collect(std::shared_ptr<void> keep, int fd, std::string* bytes, std::mutex* mutex, bool* done,
             std::atomic<bool>* stop) {
  UniqueFd owned(fd);
  std::array<char, 4096> buf{};
  for (;;) {
    if (stop->load()) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(*mutex);
    keep_stderr_tail(*bytes, std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  std::lock_guard lock(*mutex);
  *done = true;
  (void)keep;
}

}  // namespace

void keep_stderr_tail(std::string& held, std::string_view piece) {
  held.append(piece);
  if (held.size() > stderr_hold_limit) held.erase(0, held.size() - stderr_tail_kept);
}

void StderrCollector::start(UniqueFd fd) {
  state_ = std::make_shared<State>();
  auto s = state_;
  int raw = fd.release();
  rt::submit_blocking([s, raw] { collect(s, raw, &s->bytes, &s->mutex, &s->done, &s->stop); });
}

void StderrCollector::stop() {
  if (state_) state_->stop.store(true);
}

rt::Task<std::string> StderrCollector::finish(Clock::duration limit) {
  if (!state_) co_return std::string();
  auto until = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done || Clock::now() >= until) co_return text::lossy_utf8(state_->bytes);
    }
    co_await acp_sleep(std::chrono::milliseconds(20));
  }
}

void acp_read_prompt_usage(AcpUsageFigures& usage, const Json& result) {
  if (!result.is_object()) return;
  auto it = result.find("usage");
  if (it == result.end() || !it->is_object()) return;
  usage.usage_seen = true;
  usage.input_tokens = first_count(*it, "inputTokens", "input_tokens").value_or(0);
  usage.output_tokens = first_count(*it, "outputTokens", "output_tokens").value_or(0);
  usage.cache_read_tokens = first_count(*it, "cachedReadTokens", "cached_read_tokens").value_or(0);
  usage.cache_write_tokens = first_count(*it, "cachedWriteTokens", "cached_write_tokens").value_or(0);
}

void acp_record_usage(AcpClient& client, Clock::time_point started, bool answered) {
  const auto& u = client.usage;
  core::Core& core = *client.core;
  if (u.context_seen && !client.task.thread_id) {
    auto changed = core.with_db([&](sqlite::Database& db) {
      return db.execute("UPDATE agents SET context_tokens = ?2, context_window = ?3 WHERE id = ?1", client.agent.id,
                        u.context_used, u.context_size);
    });
    if (changed && *changed > 0) {
      if (auto agent = core::get_agent(core, client.agent.id)) core::emit_agent_event(core, *agent);
    }
  }
  if (!answered && !u.usage_seen && !u.live_cost_seen) return;
  turn::TurnUsage record;
  if (u.live_cost_seen) {
    double cost = u.live_cost - (u.replay_cost_seen ? u.replay_cost : 0.0);
    record.cost_usd = cost > 0 ? cost : 0.0;
  }
  auto elapsed = Clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  record.duration_ms = ms;
  record.per_turn = true;
  if (u.usage_seen) {
    record.input_tokens = u.input_tokens;
    record.output_tokens = u.output_tokens;
  }
  record.cache_read_tokens = u.cache_read_tokens;
  record.cache_write_tokens = u.cache_write_tokens;
  client.reply.unsaved().record_usage(core, client.task, record);
}

std::vector<pid_t> process_groups_of_tree(pid_t pid, std::string_view ps_output) {
  struct Row {
    int64_t pid, ppid, pgid;
  };
  std::vector<Row> rows;
  std::size_t pos = 0;
  while (pos < ps_output.size()) {
    std::size_t end = ps_output.find('\n', pos);
    std::string_view line = ps_output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? ps_output.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<int64_t> numbers;
    bool bad = false;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      auto n = parse_int(line.substr(start, i - start));
      if (!n) bad = true;
      else numbers.push_back(*n);
    }
    if (bad || numbers.size() != 3) continue;
    rows.push_back({numbers[0], numbers[1], numbers[2]});
  }
  std::set<int64_t> tree{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : rows) {
      if (tree.contains(r.ppid) && tree.insert(r.pid).second) grew = true;
    }
  }
  int64_t own = ::getpgrp();
  std::vector<pid_t> groups;
  for (const auto& r : rows) {
    if (!tree.contains(r.pid)) continue;
    if (r.pgid == 0 || r.pgid == 1 || r.pgid == own) continue;
    if (r.pgid > std::numeric_limits<pid_t>::max() || r.pgid < std::numeric_limits<pid_t>::min()) continue;
    auto g = static_cast<pid_t>(r.pgid);
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  return groups;
}

rt::Task<std::vector<pid_t>> acp_process_groups(std::optional<pid_t> pid) {
  if (!pid) co_return std::vector<pid_t>{};
  std::optional<std::string> ps;
  for (const char* candidate : {"/bin/ps", "/usr/bin/ps"}) {
    if (fs::tool_file_executable(candidate)) {
      ps = candidate;
      break;
    }
  }
  if (!ps) co_return std::vector<pid_t>{};
  process::Command cmd(*ps);
  cmd.args({"-axo", "pid=,ppid=,pgid="});
  cmd.std_in(process::Stdio::null);
  process::RunOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  auto out = co_await process::run_async(std::move(cmd), std::move(options));
  if (!out || out->timed_out) co_return std::vector<pid_t>{};
  co_return process_groups_of_tree(*pid, out->out);
}

void kill_process_groups(const std::vector<pid_t>& groups) {
  for (pid_t g : groups) {
    if (g == std::numeric_limits<pid_t>::min()) continue;
    process::kill_process_group(g < 0 ? -g : g);
  }
}

rt::Task<std::optional<std::string>> acp_close_child(AcpClient& client, StderrCollector& collector) {
  client.close_stdin();
  co_await acp_wait_exit(client, std::chrono::seconds(2));
  if (client.child_group && *client.child_group >= 0) process::kill_process_group(*client.child_group);
  std::string text = co_await collector.finish(std::chrono::seconds(2));
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

}  // namespace pellakin::acp
