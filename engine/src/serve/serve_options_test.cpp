#include "engine/src/serve/serve_options.hpp"

#include <gtest/gtest.h>

namespace pellakin::serve {

TEST(ServeOptions, ReadsEveryFormOfEveryOption) {
  auto o = parse_serve_options({"--port=8080", "--data-dir", "--bind", "--bind", "::1", "--tunnel", "--dist=d",
                                "--max-runs", " AUTO "});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->data_dir, "--bind");  // the next argument is the value, whatever it looks like
  EXPECT_EQ(o->bind, "::1");
  EXPECT_TRUE(o->tunnel);
  EXPECT_EQ(o->dist, "d");
  EXPECT_TRUE(std::holds_alternative<RunCapAuto>(o->max_runs));

  auto again = parse_serve_options({"--port", "+8080", "--port", "0", "--max-runs", " 4 "});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 0);  // the last value wins
  EXPECT_EQ(std::get<RunCapNumber>(again->max_runs).value, 4u);
}

TEST(ServeOptions, RefusalsHaveTheirExactTexts) {
  const std::string usage = serve_usage();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--port", "-1"}, "--port must be 0 to 65535"},
      {{"--port", "65536"}, "--port must be 0 to 65535"},
      {{"--port="}, "--port must be 0 to 65535"},
      {{"--port", "+"}, "--port must be 0 to 65535"},
      {{"--bind", "localhost"}, "--bind must be an IP address such as 127.0.0.1"},
      {{"--bind", "127.0.0.1:80"}, "--bind must be an IP address such as 127.0.0.1"},
      {{"--data-dir="}, "--data-dir must not be empty"},
      {{"--dist", ""}, "--dist must not be empty"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--max-runs", "4x"}, "--max-runs must be a number (0 = no cap) or auto"},
      {{"--tunnel=1"}, "Unknown option: --tunnel\n" + usage},
      {{"list"}, "Unknown action: list\n" + usage},
      {{"--bind", "0.0.0.0", "--tailscale"}, "--tailscale needs a loopback --bind (the default, 127.0.0.1)"},
      {{"--tunnel", "--bind", "10.0.0.1"}, "--tunnel needs a loopback --bind (the default, 127.0.0.1)"},
  };
  for (const auto& c : cases) {
    auto o = parse_serve_options(c.args);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_EQ(o.error(), c.error) << c.args[0];
  }
  EXPECT_TRUE(parse_serve_options({"--bind", "0.0.0.0"}));
}

TEST(ServeOptions, HelpEndsTheReadingUnlessItIsAValue) {
  auto help = parse_serve_options({"--port", "1", "--help", "--bogus"});
  ASSERT_TRUE(help) << help.error();
  EXPECT_TRUE(help->help);
  auto value = parse_serve_options({"--data-dir", "--help"});
  ASSERT_TRUE(value) << value.error();
  EXPECT_FALSE(value->help);
  EXPECT_EQ(value->data_dir, "--help");
}

TEST(ServeOptions, LoopbackAddresses) {
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("127.9.9.9"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_FALSE(is_loopback_address("::"));
  EXPECT_FALSE(is_loopback_address("0.0.0.0"));
  EXPECT_FALSE(is_loopback_address("::ffff:127.0.0.1"));
}

}  // namespace pellakin::serve
