// Parse rate of the claude stream reader over a generated 100 MB stream shaped like a real turn:
// mostly streamed text and thinking pieces, with assistant messages, tool calls, tool results of
// all sizes, rate-limit events and results between them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "engine/src/turn/stream/line_record.hpp"

namespace {

constexpr std::size_t stream_bytes = 100 * 1000 * 1000;

std::string words(std::mt19937& rng, std::size_t n) {
  static const char* vocabulary[] = {"the",   "parser", "reads", "one",   "line", "of",    "JSON", "and",
                                     "turns", "it",     "into",  "a",     "step", "tool",  "file", "code",
                                     "test",  "build",  "\\n",   "\\\"x\\\"", "état", "naïve", "→",   "done"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += vocabulary[rng() % std::size(vocabulary)];
  }
  return out;
}

const std::vector<std::string>& recorded_stream() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::mt19937 rng(7);
    const std::string sid = R"("session_id":"7f0c2a9e-5b1d-4c3e-9a8f-2d6b1e0c4a77")";
    std::size_t total = 0;
    int tool = 0;
    auto add = [&](std::string line) {
      total += line.size() + 1;
      out.push_back(std::move(line));
    };
    while (total < stream_bytes) {
      add(fmt::format(R"({{"type":"stream_event","event":{{"type":"message_start","message":{{"id":"msg_1","role":"assistant"}}}},"parent_tool_use_id":null,{},"uuid":"u"}})", sid));
      for (int i = 0; i < 6; ++i) {
        add(fmt::format(R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":0,"delta":{{"type":"thinking_delta","thinking":"{}"}}}},"parent_tool_use_id":null,{},"uuid":"u"}})",
                        words(rng, 8), sid));
      }
      std::string text;
      for (int i = 0; i < 40; ++i) {
        std::string piece = words(rng, 1 + rng() % 6);
        text += piece;
        add(fmt::format(R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":1,"delta":{{"type":"text_delta","text":"{} "}}}},"parent_tool_use_id":null,{},"uuid":"u"}})",
                        piece, sid));
      }
      add(fmt::format(R"({{"type":"stream_event","event":{{"type":"content_block_stop","index":1}},"parent_tool_use_id":null,{}}})", sid));
      add(fmt::format(R"({{"type":"assistant","message":{{"id":"msg_1","role":"assistant","model":"claude-x","content":[{{"type":"text","text":"{}"}}],"usage":{{"input_tokens":12,"cache_read_input_tokens":48211,"cache_creation_input_tokens":311,"output_tokens":420}}}},"parent_tool_use_id":null,{}}})",
                      text, sid));
      std::string id = fmt::format("toolu_{:08d}", ++tool);
      add(fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"{}","name":"Bash","input":{{"command":"cd src && grep -rn \"{}\" . | head -50","description":"Search"}}}}]}},"parent_tool_use_id":null,{}}})",
                      id, words(rng, 2), sid));
      std::size_t output_words = (rng() % 4 == 0) ? 3000 : 40 + rng() % 200;  // now and then a big file
      add(fmt::format(R"({{"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":"{}","is_error":false}}]}},"parent_tool_use_id":null,{}}})",
                      id, words(rng, output_words), sid));
      if (tool % 10 == 0) {
        add(fmt::format(R"({{"type":"rate_limit_event","rate_limit_info":{{"status":"allowed","rateLimitType":"five_hour","resetsAt":1767225600,"utilization":41.5,"unifiedWindows":{{"seven_day":{{"utilization":12,"resetsAt":1767825600}}}}}},{}}})", sid));
        add(fmt::format(R"({{"type":"result","subtype":"success","is_error":false,"duration_ms":53211,"num_turns":9,"result":"{}","total_cost_usd":0.4213,{},"usage":{{"input_tokens":120,"cache_creation_input_tokens":3310,"cache_read_input_tokens":482110,"output_tokens":4200,"cache_creation":{{"ephemeral_1h_input_tokens":3310}}}},"modelUsage":{{"claude-x":{{"inputTokens":120,"outputTokens":4200,"cacheReadInputTokens":482110,"cacheCreationInputTokens":3310,"costUSD":0.4213,"contextWindow":200000}}}},"permission_denials":[]}})",
                        words(rng, 30), sid));
      }
    }
    return out;
  }();
  return lines;
}

void BM_ClaudeStreamReader(benchmark::State& state) {
  const auto& lines = recorded_stream();
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  for (auto _ : state) {
    std::size_t messages = 0;
    for (const auto& l : lines) {
      auto parsed = pellakin::turn::parse_cli_line(false, l);
      messages += parsed.messages.size() + (parsed.text_delta ? 1 : 0);
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ClaudeStreamReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
