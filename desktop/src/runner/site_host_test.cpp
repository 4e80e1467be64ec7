#include <gtest/gtest.h>
#include <variant>

#include "desktop/src/runner/site_host.hpp"

namespace pellakin::desktop::runner {
namespace {

TEST(SiteHost, AcceptsOneHostOrAWildcardOfOne) {
  using P = HostProblem;
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd') + ".e";  // 255 bytes
  const struct {
    std::string in;
    std::variant<std::string, HostProblem> out;
  } cases[] = {
      {" Example.COM ", std::string("example.com")},
      {"*.example.com", std::string("*.example.com")},
      {"", P::empty},
      {"  ", P::empty},
      {"https://example.com", P::scheme},
      {"example.com/x", P::path},
      {"example.com?q", P::path},
      {"a\\b.com", P::path},
      {"[::1]", P::address},
      {"example.com:8080", P::port},
      {"fe80::1", P::address},
      {"10.0.0.1", P::address},
      {"a.0x1f", P::address},
      {"localhost", P::single_label},
      {"*.com", P::wildcard},
      {"a.*.com", P::wildcard},
      {"a..b", P::bad_label},
      {"-a.com", P::bad_label},
      {"a-.com", P::bad_label},
      {"example.com.", P::bad_label},
      {"ex_ample.com", P::bad_label},
      {"caf\xC3\xA9.fr", P::bad_label},
      {std::string(64, 'a') + ".com", P::bad_label},
      {long_name.substr(2), std::string(long_name.substr(2))},  // 253 bytes
      {long_name.substr(1), P::too_long},                       // 254 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(check_site_host(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellakin::desktop::runner
