#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/service/service_url.hpp"

namespace pellakin::desktop {
namespace {

TEST(AppContext, FixedValues) {
  auto a = build_app_context_on_big_stack(PageTable{});
  auto b = build_app_context(PageTable{});
  EXPECT_EQ(json::write(a.plugins), json::write(b.plugins));
  EXPECT_EQ(a.security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
            "http://ipc.localhost");
  EXPECT_EQ(a.version, "0.2.5");
  EXPECT_EQ((std::tuple{a.package.major, a.package.minor, a.package.patch}), (std::tuple{0, 2, 5}));
  EXPECT_EQ(a.plugins["deep-link"], Json::parse(R"({"desktop":{"schemes":["corvessa"]}})"));
  EXPECT_EQ(a.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(fill_update_endpoint(a.plugins["updater"]["endpoints"][0], a.version),
            "https://app.corvessa.com/api/desktop/update/linux/x86_64/0.2.5");
  EXPECT_EQ(a.default_window_icon.size(), 4096u);
  EXPECT_TRUE(main_user_agent(a.version).ends_with(" CorvessaDesktop/0.2.5"));
}

TEST(ServiceUrl, OverridesMustBeHttpsOrLoopback) {
  EXPECT_EQ(service_base_url(std::nullopt), "https://app.corvessa.com");
  EXPECT_EQ(service_base_url(" https://staging.example.org/ "), "https://staging.example.org/");
  EXPECT_EQ(service_base_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(service_base_url("http://localhost"), "http://localhost");
  for (const char* bad : {"http://example.com", "http://127.0.0.1.evil.com", "http://localhost@evil.com", "http://localhost:x",
                          "ftp://localhost", "localhost:80", ""})
    EXPECT_FALSE(service_base_url(std::string(bad))) << bad;
  EXPECT_EQ(dashboard_url("http://127.0.0.1:9/base/?q=1"), "http://127.0.0.1:9/dashboard");
}

}  // namespace
}  // namespace pellakin::desktop
