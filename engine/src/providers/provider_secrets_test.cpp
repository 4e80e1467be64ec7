#include "engine/src/providers/provider_secrets.hpp"

#include <gtest/gtest.h>

namespace pellakin::providers {
namespace {

// A store holding one entry.
Result<std::optional<std::string>> one_secret(const std::string& name) {
  if (name == "provider.llm.API_KEY") return std::optional<std::string>("sk-1");
  return std::optional<std::string>();
}

TEST(ProviderSecrets, MarkersAreRevealedOrDropped) {
  const SecretLookup store = one_secret;
  ProviderSpec spec = EndpointProvider{"L", "http://x", std::nullopt, {{"API_KEY", "{{keychain}}"}, {"MODE", "plain"}}};
  ASSERT_TRUE(reveal_spec_secrets(store, "llm", spec));
  EXPECT_EQ(std::get<EndpointProvider>(spec).env,
            (std::map<std::string, std::string>{{"API_KEY", "sk-1"}, {"MODE", "plain"}}));

  ProviderSpec missing = AcpProvider{"A", "a", {}, std::nullopt, {{"TOKEN", "{{keychain}}"}, {"MODE", "plain"}}};
  auto r = reveal_spec_secrets(store, "llm", missing);
  EXPECT_EQ(r.error(), "The keychain has no value for TOKEN of provider llm");
  EXPECT_EQ(std::get<AcpProvider>(missing).env, (std::map<std::string, std::string>{{"MODE", "plain"}}));

  ProviderSpec none = EndpointProvider{"L", "http://x", std::nullopt, {{"API_KEY", "{{keychain}}"}}};
  EXPECT_FALSE(reveal_spec_secrets(SecretLookup(), "llm", none));
  EXPECT_TRUE(std::get<EndpointProvider>(none).env.empty());
}

}  // namespace
}  // namespace pellakin::providers
