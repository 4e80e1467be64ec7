#include "desktop/src/links/web_action.hpp"

#include <boost/url/parse.hpp>

#include "base/text/utf8.hpp"
#include "desktop/src/links/url_parts.hpp"

namespace pellakin::desktop {
namespace {

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool is_link_code(std::string_view s) {
  if (s.size() != 43) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool is_banner_key(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lower_ascii_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view refusal_name(WebActionRefusal refusal) {
  switch (refusal) {
    case WebActionRefusal::NotTheMainWindow: return "NotTheMainWindow";
    case WebActionRefusal::NotOnTheDashboard: return "NotOnTheDashboard";
    case WebActionRefusal::NotTheBanner: return "NotTheBanner";
  }
  return "";
}

bool is_runner_link(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && text::ascii_lower(parsed->scheme()) == kLinkScheme && parsed->has_authority() && parsed->encoded_host() == "runner";
}

std::optional<WebAction> parse_web_action(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || text::ascii_lower(parsed->scheme()) != kLinkScheme || !parsed->has_authority()) return std::nullopt;
  if (!parsed->encoded_user().empty() || parsed->has_password() || parsed->has_port() || parsed->has_fragment())
    return std::nullopt;
  std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto raw = raw_query(url);
  auto pairs = raw ? query_pairs(*raw) : std::vector<std::pair<std::string, std::string>>{};

  using K = WebAction::Kind;
  auto plain = [&](K kind) -> std::optional<WebAction> {
    if (raw) return std::nullopt;
    return WebAction{kind};
  };
  auto tab = [&](AppTab t) -> std::optional<WebAction> {
    if (raw) return std::nullopt;
    WebAction action{K::ShowTab};
    action.tab = t;
    return action;
  };
  auto keyed = [&](K kind) -> std::optional<WebAction> {
    if (!raw || pairs.size() != 1 || pairs[0].first != "k" || !is_banner_key(pairs[0].second) ||
        *raw != "k=" + pairs[0].second)
      return std::nullopt;
    WebAction action{kind};
    action.key = pairs[0].second;
    return action;
  };

  if (host == "voice" && path == "/note") {
    if (pairs.size() > 1) return std::nullopt;
    WebAction action{K::VoiceNote};
    if (pairs.size() == 1) {
      if (pairs[0].first != "project" || !is_hyphenated_uuid(pairs[0].second)) return std::nullopt;
      action.project = lower_ascii_copy(pairs[0].second);
    }
    return action;
  }
  if (host == "open") {
    if (path == "/today") return tab(AppTab::Today);
    if (path == "/focus") return tab(AppTab::Focus);
    if (path == "/tracking" || path == "/settings") return tab(AppTab::Tracking);
    if (path == "/agents") return tab(AppTab::Agents);
    if (path == "/voice") return tab(AppTab::Voice);
    return std::nullopt;
  }
  if (host == "sync" && path == "/now") return plain(K::SyncNow);
  if (host == "runner" && path == "/enable") {
    if (!raw || pairs.size() != 1 || pairs[0].first != "code" || *raw != "code=" + pairs[0].second ||
        !is_link_code(pairs[0].second))
      return std::nullopt;
    WebAction action{K::RunnerEnable};
    action.code = pairs[0].second;
    return action;
  }
  if (host == "runner" && path == "/disable") return plain(K::RunnerDisable);
  if (host == "update" && path == "/install") return keyed(K::UpdateInstall);
  if (host == "update" && path == "/later") return keyed(K::UpdateLater);
  return std::nullopt;
}

}  // namespace pellakin::desktop
