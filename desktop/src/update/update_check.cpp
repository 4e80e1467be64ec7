#include "desktop/src/update/update_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <vector>

#include "desktop/src/log/log.hpp"
#include "versions.hpp"

namespace pellakin::desktop::update {
namespace {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<uint64_t> whole_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto a = whole_number(core[0]), b = whole_number(core[1]), c = whole_number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  if (!pre.empty())
    for (auto part : split_dots(pre)) {
      if (part.empty()) return std::nullopt;
      v.pre.emplace_back(part);
    }
  return v;
}

// Pre-release identifiers: numbers by value and below words; a shorter list first.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto na = whole_number(a[i]), nb = whole_number(b[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Result<UpdateOffer> read_offer(const std::string& body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::unexpected("the update description is not a JSON object");
  UpdateOffer offer;
  for (auto [key, field] : {std::pair{"version", &offer.version}, {"url", &offer.url},
                            {"signature", &offer.signature}, {"notes", &offer.notes}}) {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) {
      if (std::string_view(key) == "notes") continue;
      return std::unexpected(fmt::format("the update description has no {}", key));
    }
    if (!it->is_string()) return std::unexpected(fmt::format("the update description's {} is not a text", key));
    *field = it->get<std::string>();
  }
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  if (!parse_semver(offer.version)) return std::unexpected(fmt::format("the offered version {} is not a version", offer.version));
  return offer;
}

rt::Task<void> update_check_loop(std::shared_ptr<MainThreadLink> link, Shell* shell,
                                 std::shared_ptr<http::HttpClient> http) {
  const auto settings = updater_settings();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(settings.first_delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  for (;;) {
    auto checking = check_for_update(link, shell, http, false);
    co_await std::move(checking);
    timer.expires_after(settings.every_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_semver(candidate), b = parse_semver(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre(a->pre, b->pre) > 0;
}

Result<Updater> build_updater(std::shared_ptr<http::HttpClient> http) {
  Updater updater;
  updater.settings = updater_settings();
  if (updater.settings.endpoint.empty()) return std::unexpected("no update endpoint");
  auto key = parse_minisign_key(updater.settings.public_key);
  if (!key) return std::unexpected(key.error());
  updater.key = *key;
  if (!http) return std::unexpected("no HTTP client");
  updater.http = std::move(http);
  return updater;
}

Result<std::optional<UpdateOffer>> fetch_update_offer(const Updater& updater, const std::string& current_version) {
  http::HttpRequest request;
  request.url = updater.settings.endpoint;
  request.headers = {{"Accept", "application/json"}};
  auto answer = updater.http->send(request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204) return std::optional<UpdateOffer>();
  if (answer->status != 200) return std::unexpected(fmt::format("the update service answered {}", answer->status));
  auto offer = read_offer(answer->body);
  if (!offer) return std::unexpected(offer.error());
  if (!version_newer(offer->version, current_version)) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(*offer));
}

rt::Task<CheckResult> check_for_update(std::shared_ptr<MainThreadLink> link, Shell* shell,
                                       std::shared_ptr<http::HttpClient> http, bool force) {
  auto updater = build_updater(std::move(http));
  if (!updater) {
    log::warn(log::kUpdate, "update: not configured: {}", updater.error());
    co_return CheckResult{};
  }
  auto fetch = [u = std::move(*updater)] { return fetch_update_offer(u, desktop_version); };
  auto fetching = rt::run_blocking(std::move(fetch));
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    log::info(log::kUpdate, "update: check failed: {}", fetched.error());
    co_return CheckResult{};
  }
  auto& record = update_record();
  // An install under way keeps the offer it installs: the banner and tray name the version the
  // restart starts, and the first check after it finds anything newer.
  if (record.install_running) {
    const auto wait = update_waiting();
    const auto offered = wait ? std::optional(wait->version) : available_update();
    co_return offered ? CheckResult{CheckOutcome::available, *offered} : CheckResult{CheckOutcome::none, {}};
  }
  if (!fetched->has_value()) {
    bool had = false;
    {
      std::lock_guard lock(record.available_mutex);
      had = std::exchange(record.available, std::nullopt).has_value();
    }
    if (had) update_changed(link, shell);
    co_return CheckResult{CheckOutcome::none, {}};
  }
  const std::string version = (*fetched)->version;
  bool changed = false;
  {
    std::lock_guard lock(record.available_mutex);
    changed = record.available != version;
    record.available = version;
  }
  if (force) record.banner_dismissed = false;
  if (changed) {
    log::info(log::kUpdate, "update: version {} is available", version);
    link->post([shell, version] {
      (void)shell->notify("Corvessa update", fmt::format("Version {} is ready. Open Corvessa to update.", version));
    });
    update_changed(link, shell);
  } else if (force) {
    update_changed(link, shell);
  }
  co_return CheckResult{CheckOutcome::available, version};
}

Json check_reply(const CheckResult& result) {
  Json reply = Json::object();
  switch (result.outcome) {
    case CheckOutcome::available: reply["outcome"] = "ready"; break;
    case CheckOutcome::none: reply["outcome"] = "newest"; break;
    case CheckOutcome::failed: reply["outcome"] = "unreachable"; break;
  }
  if (result.outcome == CheckOutcome::available) reply["version"] = result.version;
  return reply;
}

void start_update_check_task(Shell& shell, std::shared_ptr<http::HttpClient> http) {
  rt::spawn(update_check_loop(shell.main_thread_link(), &shell, std::move(http)));
}

}  // namespace pellakin::desktop::update
