#include "engine/src/serve/serve_options.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "base/text/utf8.hpp"
#include "engine/src/rt/option_value.hpp"

namespace pellakin::serve {

namespace {

// A decimal number with one optional leading "+", fitting the type.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<RunCapChoice> parse_max_runs(std::string_view text) {
  std::string_view t = text::trim(text);
  if (text::ascii_lower(t) == "auto") return RunCapChoice(RunCapAuto{});
  if (auto n = parse_unsigned<uint64_t>(t)) return RunCapChoice(RunCapNumber{*n});
  return fail("--max-runs must be a number (0 = no cap) or auto");
}

bool is_ip_address(const std::string& address) {
  unsigned char buf[16];
  return inet_pton(AF_INET, address.c_str(), buf) == 1 || inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

bool is_loopback_address(const std::string& address) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    for (int i = 0; i < 15; ++i)
      if (buf[i]) return false;
    return buf[15] == 1;
  }
  return false;
}

Result<ServeOptions> parse_serve_options(const std::vector<std::string>& args) {
  ServeOptions options;
  rt::ArgCursor rest(args);
  while (auto arg = rest.next()) {
    std::string name = *arg;
    std::optional<std::string> inline_value;
    if (name.starts_with("--")) {
      auto eq = name.find('=');
      if (eq != std::string::npos && eq >= 2) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    }
    auto value = [&]() { return rt::option_value(inline_value, rest, name); };
    if (name == "--port") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto port = parse_unsigned<uint16_t>(*v);
      if (!port) return fail("--port must be 0 to 65535");
      options.port = *port;
    } else if (name == "--bind") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (!is_ip_address(*v)) return fail("--bind must be an IP address such as 127.0.0.1");
      options.bind = *v;
    } else if (name == "--data-dir") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return fail("--data-dir must not be empty");
      options.data_dir = *v;
    } else if (name == "--dist") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return fail("--dist must not be empty");
      options.dist = *v;
    } else if (name == "--max-runs") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto cap = parse_max_runs(*v);
      if (!cap) return std::unexpected(cap.error());
      options.max_runs = *cap;
    } else if ((name == "--tailscale" || name == "--tunnel") && !inline_value) {
      (name == "--tailscale" ? options.tailscale : options.tunnel) = true;
    } else if (name == "-h" || name == "--help") {
      options.help = true;
      return options;
    } else if (!name.starts_with('-')) {
      return failf("Unknown action: {}\n{}", name, serve_usage());
    } else {
      return failf("Unknown option: {}\n{}", name, serve_usage());
    }
  }
  if (options.tailscale && !is_loopback_address(options.bind))
    return fail("--tailscale needs a loopback --bind (the default, 127.0.0.1)");
  if (options.tunnel && !is_loopback_address(options.bind))
    return fail("--tunnel needs a loopback --bind (the default, 127.0.0.1)");
  return options;
}

}  // namespace pellakin::serve
