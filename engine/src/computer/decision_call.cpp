#include "engine/src/computer/decision_call.hpp"

#include "engine/src/computer/tool_states.hpp"

#include <algorithm>

#include "base/core/stable_sort.hpp"
#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::computer {
namespace {

constexpr std::size_t kInputLimit = 6000;
constexpr std::size_t kChoiceLimit = 160;
constexpr std::string_view kTypedMark = "[typed text]";

std::size_t char_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    text::next_code_point(text, pos);
    ++n;
  }
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

std::string escape_for_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

void replace_every(std::string& text, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = text.find(what, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += kTypedMark;
    pos = at + what.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

// The deadline of a call: past it the stop flag ends curl, so the waiting blocking task (which
// the race waits for) comes back at the runner's next check.
rt::Task<void> stop_after(std::chrono::milliseconds limit, StopFlag stop) {
  co_await rt::sleep_for(limit);
  stop->store(true);
}

}  // namespace

std::string mask_typed_texts(std::string_view text, const std::vector<std::string>& typed, std::size_t limit) {
  std::vector<std::string> candidates;
  for (const auto& t : typed) {
    candidates.emplace_back(text::trim(t));
    std::size_t pos = 0;
    while (pos <= t.size()) {
      auto nl = t.find('\n', pos);
      std::string_view line = std::string_view(t).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      candidates.emplace_back(text::trim(line));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  std::erase_if(candidates, [](const std::string& c) { return char_count(c) < 2; });
  stable_sort_by(candidates, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::string out(text);
  for (const auto& c : candidates) {
    if (char_count(c) < 4) {
      auto word = Regex::compile("\\b" + escape_for_pattern(c) + "\\b", RegexOptions{.ucp = true});
      if (!word) continue;
      out = word->replace_all(out, kTypedMark);
    } else {
      replace_every(out, c);
    }
  }
  out = rt::redact_secrets(out);
  if (char_count(out) > limit) out = first_chars(out, limit) + "\u2026";
  return out;
}

void prune_task_decisions(std::unordered_map<int64_t, uint32_t>& budgets, int64_t current) {
  std::erase_if(budgets, [&](const auto& entry) { return entry.first < current - 32; });
}

rt::Task<Result<DecisionOutcome>> decision_call(std::shared_ptr<core::Core> core, DecisionCall call) {
  // The key may have to come from the secret store, which blocks.
  auto key_job = rt::run_blocking([core] { return read_decision_key(*core); });
  auto read = co_await std::move(key_job);
  if (!read || !*read) co_return fail("Fast decisions are not set up: use refs");
  const std::string key = **read;
  auto assist = decision_assist(*core);
  auto refused = assist->with_state([&](DecisionState& s) -> std::optional<std::string> {
    if (s.paused_until) {
      if (assist->now() < *s.paused_until) return std::string("paused after repeated failures");
      s.paused_until.reset();
      s.consecutive_failures = 0;
    }
    if (call.task) {
      uint32_t& used = s.task_decisions[*call.task];
      if (used >= kTaskDecisionBudget) return fmt::format("the {} decisions of this task are used up", kTaskDecisionBudget);
      ++used;
      if (s.task_decisions.size() >= 65) prune_task_decisions(s.task_decisions, *call.task);
    }
    ++s.calls;
    return std::nullopt;
  });
  if (refused) co_return fail(*refused);

  DecisionRequest& request = call.request;
  request.model = read_decision_model(*core);
  request.input = mask_typed_texts(request.input, call.typed_texts, kInputLimit);
  for (auto& q : request.questions) {
    if (auto* choice = std::get_if<ChoiceQuestion>(&q)) {
      for (auto& c : choice->choices) {
        if (c.value == "none" || c.value == "ambiguous") continue;
        c.description = mask_typed_texts(c.description, call.typed_texts, kChoiceLimit);
      }
    }
  }
  Json body = decision_request_body(request);
  auto client = decision_client(*core);
  auto started = assist->now();
  auto ask = rt::run_blocking([client, key, body = std::move(body), stop = call.stop]() -> Result<DecisionReply> {
    try {
      return client->ask(key, body, stop);
    } catch (...) {
      return fail("the request failed");
    }
  });
  Result<DecisionReply> reply = fail("the request failed");
  if (call.deadline) {
    auto limit = stop_after(*call.deadline, call.stop);
    auto raced = rt::race(std::move(ask), std::move(limit));
    auto done = co_await std::move(raced);
    if (done.index() == 1) {
      auto now = assist->now();
      assist->with_state([&](DecisionState& s) {
        s.last_latency_ms = elapsed_ms(started, now);
        ++s.failures;
      });
      co_return fail("no answer in time");
    }
    reply = std::move(std::get<0>(done));
  } else {
    reply = co_await std::move(ask);
  }
  auto now = assist->now();
  uint64_t latency = elapsed_ms(started, now);
  assist->with_state([&](DecisionState& s) {
    s.last_latency_ms = latency;
    if (reply) {
      s.consecutive_failures = 0;
      s.cost_usd += reply->cost_usd;
    } else {
      ++s.failures;
      if (++s.consecutive_failures >= 3) s.paused_until = now + std::chrono::seconds(300);
    }
  });
  if (!reply) co_return fail(rt::redact_secrets(reply.error()));
  co_return DecisionOutcome{std::move(reply->answers), reply->cost_usd, latency};
}

}  // namespace pellakin::computer
