#include "engine/src/ipc/page_hops.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "base/http/url.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/process.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::ipc {
namespace {

constexpr int max_hops = 10;
// All hops together, as the reader's own load is given.
constexpr std::chrono::seconds walk_limit{25};

struct Hop {
  int status = 0;
  std::string next;  // the redirect's target, made absolute; empty when there is none
};

// One request for `address`, its body thrown away and no redirect followed, within `seconds`.
Result<Hop> ask(const std::string& address, const std::string& folder, int seconds) {
  auto curl = rt::find_system_program("curl");
  if (!curl) return fail("the page could not be read: curl is not installed");
  process::CurlInput input{.config = "url = " + process::escape_curl_config_value(address) + "\n"};
  process::Command command(*curl);
  command.env_clear()
      .env("PATH", "/usr/local/bin:/usr/bin:/bin")
      .env("HOME", folder)
      .cwd(folder)
      .args({"--silent", "--show-error", "--globoff", "--proto", "=http,https", "--max-time", std::to_string(seconds), "--output",
             "/dev/null", "--write-out", "%{http_code} %{redirect_url}", "-K", "-"})
      .new_process_group(true)
      .die_with_parent();
  process::RunOptions options = process::curl_run_options(input);
  options.timeout = std::chrono::seconds(seconds + 5);
  auto ran = process::run(std::move(command), options);
  if (!ran) return failf("the page reader could not start: {}", ran.error());
  if (ran->timed_out) return failf("the page did not load within {} s", seconds);
  std::string out = text::lossy_utf8(ran->out);
  if (!ran->status.success()) {
    std::string err(text::trim(text::lossy_utf8(ran->err)));
    return failf("the page could not be read: {}", err.empty() ? "no content" : err);
  }
  Hop hop;
  auto space = out.find(' ');
  hop.status = std::atoi(out.substr(0, space).c_str());
  if (space != std::string::npos) hop.next = std::string(text::trim(std::string_view(out).substr(space + 1)));
  return hop;
}

}  // namespace

bool host_allowed(std::string_view host, const std::vector<std::string>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& allowed) {
    if (!allowed.starts_with("*.")) return host == allowed;
    return host.size() > allowed.size() - 1 && host.ends_with(std::string_view(allowed).substr(1));
  });
}

Result<std::string> allowed_destination(const std::string& address, const std::vector<std::string>& hosts,
                                        const std::string& folder) {
  std::string here = address;
  const auto start = std::chrono::steady_clock::now();
  for (int hop = 0; hop <= max_hops; ++hop) {
    const std::string host = http::url_host(here).value_or("");
    if (!host_allowed(host, hosts)) {
      const std::string shown = host.empty() ? here : host;
      if (hop == 0)
        return failf("read_page cannot open {}: this agent's sandbox reaches only its allowed hosts", shown);
      return failf("read_page cannot open {}, where {} redirects: this agent's sandbox reaches only its allowed hosts",
                   shown, address);
    }
    if (hop == max_hops) break;
    const auto left = walk_limit - std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (left.count() < 1) return failf("the page did not load within {} s", walk_limit.count());
    auto asked = ask(here, folder, static_cast<int>(left.count()));
    if (!asked) return std::unexpected(asked.error());
    if (asked->status < 300 || asked->status > 399 || asked->next.empty()) return here;
    std::string lower = text::ascii_lower(asked->next);
    if (!lower.starts_with("https://") && !lower.starts_with("http://"))
      return failf("read_page cannot open {}, where {} redirects: only http and https addresses", asked->next, address);
    here = std::move(asked->next);
  }
  return failf("the page could not be read: {} redirects more than {} times", address, max_hops);
}

}  // namespace pellakin::ipc
