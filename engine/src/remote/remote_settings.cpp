#include "engine/src/remote/remote_settings.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::remote {
namespace {

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) text::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

bool host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

std::optional<uint32_t> digits_value(std::string_view s, std::size_t max_len) {
  if (s.empty() || s.size() > max_len) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

Result<std::vector<std::string>> normalized_list(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    auto n = normalize_host_name(h);
    if (!n) return std::unexpected(n.error());
    if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace

Result<std::string> normalize_host_name(std::string_view given) {
  auto refused = [&] { return failf("Not a host name: {}", first_chars(given, 60)); };
  std::string t = text::ascii_lower(text::trim(given));
  std::string_view host = t, port;
  bool has_port = false;
  if (auto colon = t.rfind(':'); colon != std::string::npos) {
    host = std::string_view(t).substr(0, colon);
    port = std::string_view(t).substr(colon + 1);
    has_port = true;
  }
  if (host.empty() || host.size() > 253 || host[0] == '-' || host[0] == '.' || host.find("..") != std::string_view::npos ||
      !std::all_of(host.begin(), host.end(), host_char)) {
    return refused();
  }
  if (has_port) {
    auto v = digits_value(port, 5);
    if (!v || *v < 1 || *v > 65535) return refused();
  }
  return t;
}

Result<RemoteOptions> read_remote_options(sqlite::Database& db) {
  RemoteOptions out;
  // Both keys in one statement of one row, as two key lookups: every request reads them, and an
  // IN list would build a temporary index each time.
  std::optional<std::string> computer, hosts;
  {
    auto st = db.cached(
        "SELECT (SELECT value FROM settings WHERE key = ?1), (SELECT value FROM settings WHERE key = ?2)");
    if (!st) return fail(st.error().message);
    if (auto b = (*st)->bind_all(key_allow_computer, key_allowed_hosts); !b) return fail(b.error().message);
    auto row = (*st)->step();
    if (!row) return fail(row.error().message);
    if (*row) {
      computer = (*st)->opt_text(0);
      hosts = (*st)->opt_text(1);
    }
  }
  out.allow_computer = computer && *computer == "1";
  if (hosts) {
    auto parsed = json::parse(*hosts);
    if (parsed && parsed->is_array() &&
        std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); })) {
      for (const auto& v : *parsed) out.allowed_hosts.push_back(v.get<std::string>());
    }
  }
  return out;
}

Result<RemoteOptions> save_remote_options(sqlite::Database& db, std::optional<bool> allow_computer,
                                          const std::optional<std::vector<std::string>>& allowed_hosts) {
  std::optional<std::vector<std::string>> list;
  if (allowed_hosts) {
    auto n = normalized_list(*allowed_hosts);
    if (!n) return std::unexpected(n.error());
    if (n->size() > max_allowed_hosts) return fail("At most 20 allowed addresses");
    list = std::move(*n);
  }
  if (allow_computer) {
    if (auto w = db::put_setting(db, key_allow_computer, *allow_computer ? "1" : "0"); !w) return fail(w.error().message);
  }
  if (list) {
    Json array = Json::array();
    for (const auto& h : *list) array.push_back(h);
    if (auto w = db::put_setting(db, key_allowed_hosts, json::write(array)); !w) return fail(w.error().message);
  }
  return read_remote_options(db);
}

Status check_allowed_host_room(sqlite::Database& db, std::string_view host) {
  auto n = normalize_host_name(host);
  if (!n) return std::unexpected(n.error());
  auto options = read_remote_options(db);
  if (!options) return std::unexpected(options.error());
  const auto& hosts = options->allowed_hosts;
  if (std::find(hosts.begin(), hosts.end(), *n) != hosts.end() || hosts.size() < max_allowed_hosts) return {};
  return fail("At most 20 allowed addresses: remove one in Settings > Remote, then try again");
}

Result<RemoteOptions> add_allowed_host(sqlite::Database& db, std::string_view host) {
  if (auto room = check_allowed_host_room(db, host); !room) return std::unexpected(room.error());
  auto n = normalize_host_name(host);
  if (!n) return std::unexpected(n.error());
  auto options = read_remote_options(db);
  if (!options) return std::unexpected(options.error());
  std::vector<std::string> list = options->allowed_hosts;
  std::erase(list, *n);
  list.insert(list.begin(), *n);
  return save_remote_options(db, std::nullopt, list);
}

void forget_quick_link_tunnel(sqlite::Database& db, const std::optional<std::string>& host) {
  if (host) {
    auto n = normalize_host_name(*host);
    auto options = n ? read_remote_options(db) : Result<RemoteOptions>(fail(""));
    if (n && options) {
      auto list = options->allowed_hosts;
      if (std::find(list.begin(), list.end(), *n) != list.end()) {
        std::erase(list, *n);
        (void)save_remote_options(db, std::nullopt, list);
      }
    }
  }
  (void)db.execute("DELETE FROM settings WHERE key = ?1", key_tunnel);
}

std::optional<SavedTunnel> read_saved_tunnel(sqlite::Database& db) {
  auto stored = db::read_setting(db, key_tunnel);
  if (!stored || !*stored) return std::nullopt;
  auto v = json::parse(**stored);
  if (!v) return std::nullopt;
  const Json *url = nullptr, *pid = nullptr, *exe = nullptr;
  if (v->is_object()) {
    auto get = [&](const char* k) -> const Json* { return v->contains(k) ? &(*v)[k] : nullptr; };
    url = get("url");
    pid = get("pid");
    exe = get("exe");
  } else if (v->is_array()) {
    if (v->size() > 3) return std::nullopt;
    if (v->size() > 0) url = &(*v)[0];
    if (v->size() > 1) pid = &(*v)[1];
    if (v->size() > 2) exe = &(*v)[2];
  } else {
    return std::nullopt;
  }
  if (!url || !url->is_string()) return std::nullopt;
  SavedTunnel out{url->get<std::string>()};
  if (pid && !pid->is_null()) {
    if (!pid->is_number_integer() || pid->get<int64_t>() < INT32_MIN || pid->get<int64_t>() > INT32_MAX) return std::nullopt;
    out.pid = static_cast<int32_t>(pid->get<int64_t>());
  }
  if (exe && !exe->is_null()) {
    if (!exe->is_string()) return std::nullopt;
    out.exe = exe->get<std::string>();
  }
  return out;
}

TailscaleChoice read_tailscale_choice(sqlite::Database& db) {
  auto stored = db::read_setting(db, key_tailscale);
  if (!stored || !*stored) return {};
  auto v = json::parse(**stored);
  if (!v || !v->is_object()) return {};
  TailscaleChoice out;
  if (v->contains("enabled")) {
    const Json& e = (*v)["enabled"];
    if (!e.is_boolean()) return {};
    out.enabled = e.get<bool>();
  }
  if (v->contains("port") && !(*v)["port"].is_null()) {
    const Json& p = (*v)["port"];
    if (!p.is_number_integer() || p.get<int64_t>() < 0 || p.get<int64_t>() > 65535) return {};
    out.port = static_cast<uint16_t>(p.get<int64_t>());
  }
  if (v->contains("url") && !(*v)["url"].is_null()) {
    const Json& u = (*v)["url"];
    if (!u.is_string()) return {};
    out.url = u.get<std::string>();
  }
  return out;
}

std::string tailscale_choice_json(const TailscaleChoice& choice) {
  Json v = Json::object();
  v["enabled"] = choice.enabled;
  v["port"] = choice.port ? Json(*choice.port) : Json(nullptr);
  v["url"] = choice.url ? Json(*choice.url) : Json(nullptr);
  return json::write(v);
}

Status save_tailscale_choice(sqlite::Database& db, const TailscaleChoice& choice) {
  if (auto w = db::put_setting(db, key_tailscale, tailscale_choice_json(choice)); !w) return fail(w.error().message);
  return {};
}

std::optional<uint16_t> remote_listen_port(sqlite::Database& db) {
  auto stored = db::read_setting(db, key_listen);
  if (!stored || !*stored) return std::nullopt;
  std::string_view s = **stored;
  std::string_view host, port;
  if (s.starts_with('[')) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || (s.starts_with('[') != address.is_v6())) return std::nullopt;
  auto p = digits_value(port, 5);
  if (!p || *p == 0 || *p > 65535) return std::nullopt;
  return static_cast<uint16_t>(*p);
}

}  // namespace pellakin::remote
