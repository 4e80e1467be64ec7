#include "engine/src/providers/provider_secrets.hpp"

#include <gtest/gtest.h>

namespace pellakin::providers {
namespace {

class OneSecret final : public core::SecretStore {
 public:
  core::SecretStoreStatus status() override { return {"test", true, std::nullopt}; }
  Status set(const std::string&, const std::string&) override { return {}; }
  Result<std::optional<std::string>> get(const std::string& name) override {
    if (name == "provider.llm.API_KEY") return std::optional<std::string>("sk-1");
    return std::optional<std::string>();
  }
  Status remove(const std::string&) override { return {}; }
};

TEST(ProviderSecrets, MarkersAreRevealedOrDropped) {
  OneSecret store;
  ProviderSpec spec = EndpointProvider{"L", "http://x", std::nullopt, {{"API_KEY", "{{keychain}}"}, {"MODE", "plain"}}};
  ASSERT_TRUE(reveal_spec_secrets(&store, "llm", spec));
  EXPECT_EQ(std::get<EndpointProvider>(spec).env,
            (std::map<std::string, std::string>{{"API_KEY", "sk-1"}, {"MODE", "plain"}}));

  ProviderSpec missing = AcpProvider{"A", "a", {}, std::nullopt, {{"TOKEN", "{{keychain}}"}, {"MODE", "plain"}}};
  auto r = reveal_spec_secrets(&store, "llm", missing);
  EXPECT_EQ(r.error(), "The keychain has no value for TOKEN of provider llm");
  EXPECT_EQ(std::get<AcpProvider>(missing).env, (std::map<std::string, std::string>{{"MODE", "plain"}}));

  ProviderSpec none = EndpointProvider{"L", "http://x", std::nullopt, {{"API_KEY", "{{keychain}}"}}};
  EXPECT_FALSE(reveal_spec_secrets(nullptr, "llm", none));
  EXPECT_TRUE(std::get<EndpointProvider>(none).env.empty());
}

}  // namespace
}  // namespace pellakin::providers
