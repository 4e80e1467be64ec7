#include "engine/src/providers/ask_first.hpp"

#include <gtest/gtest.h>

namespace pellakin::providers {
namespace {

TEST(AskFirst, OnlyClaudeAndAgentProtocolAgentsMayAsk) {
  struct Case {
    const char* provider;
    const char* access;
    std::optional<ProviderSpec> spec;
    bool allowed;
  } cases[] = {
      {"claude", "ask", ProviderSpec{CliProvider{CliKind::claude}}, true},
      {"gemini", "ask", ProviderSpec{AcpProvider{"Gemini", "gemini", {}, {}, {}}}, true},
      {"codex", "ask", ProviderSpec{CliProvider{CliKind::codex}}, false},
      {"local", "ask", ProviderSpec{EndpointProvider{"Local", "http://127.0.0.1:1", {}, {}}}, false},
      {"ghost", "ask", std::nullopt, false},
      {"ghost", "edit", std::nullopt, true},
      {"codex", "full", ProviderSpec{CliProvider{CliKind::codex}}, true},
      {"codex", "Ask", ProviderSpec{CliProvider{CliKind::codex}}, true},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto r = check_ask_first(c.provider, c.access, [&] {
      ++asked;
      return c.spec;
    });
    EXPECT_EQ(r.has_value(), c.allowed) << c.provider << " " << c.access;
    EXPECT_EQ(asked, std::string_view(c.access) == "ask" ? 1 : 0);
    if (!c.allowed) {
      EXPECT_EQ(r.error(), fmt::format("Ask-first is not available for {}", c.provider));
    }
  }
}

}  // namespace
}  // namespace pellakin::providers
