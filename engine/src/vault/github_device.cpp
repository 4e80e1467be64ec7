#include "engine/src/vault/github_device.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "base/process/helper_runner.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::vault {
namespace {

struct SignInEntry {
  std::optional<std::string> user_code;
  uint64_t ticket = 0;
  std::optional<std::string> message;
};

// Data folder -> the entry of its attempt. Never held across a request, a wait or the database.
struct SignInState {
  std::mutex lock;
  std::map<std::filesystem::path, SignInEntry> entries;
};

SignInState& sign_in_state() {
  static SignInState* state = new SignInState();
  return *state;
}

std::atomic<uint64_t> next_ticket{1};

bool sign_in_is_current(const std::filesystem::path& data_dir, uint64_t ticket) {
  auto& state = sign_in_state();
  std::lock_guard guard(state.lock);
  auto it = state.entries.find(data_dir);
  return it != state.entries.end() && it->second.ticket == ticket;
}

bool valid_client_id(std::string_view id) {
  if (id.size() < 10 || id.size() > 40) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Letters, digits and "-", at most `max` bytes, not empty.
bool code_like(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

const std::string* string_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A non-negative whole number of seconds, else the fallback.
uint64_t seconds_member(const Json& v, const char* key, uint64_t fallback) {
  auto it = v.find(key);
  if (it == v.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}

rt::Task<void> timer_wait(std::chrono::seconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void finish_attempt(const std::filesystem::path& data_dir, uint64_t ticket, std::optional<std::string> message) {
  auto& state = sign_in_state();
  std::lock_guard guard(state.lock);
  auto it = state.entries.find(data_dir);
  if (it == state.entries.end() || it->second.ticket != ticket) return;
  it->second.user_code.reset();
  it->second.message = std::move(message);
}

}  // namespace

SignInSetup default_sign_in_setup() {
  return {GitHubHosts{}, SignInClock{timer_wait, [] { return std::chrono::steady_clock::now(); }}};
}

std::optional<std::string> github_client_id() {
  const char* raw = std::getenv("PELLAKIN_GITHUB_CLIENT_ID");
  if (!raw || !text::is_valid_utf8(raw) || !valid_client_id(raw)) return std::nullopt;
  return std::string(raw);
}

process::CurlInput form_request_input(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += percent_encode_component(key) + "=" + percent_encode_component(value);
  }
  return {.config = "request = \"POST\"\nheader = \"Accept: application/json\"\n"
                    "header = \"Content-Type: application/x-www-form-urlencoded\"\n",
          .body = std::move(body)};
}

process::CurlInput user_request_input(std::string_view token) {
  return {.config = "header = \"Accept: application/vnd.github+json\"\nheader = \"User-Agent: corvessa-desktop\"\n"
                    "header = " +
                    process::escape_curl_config_value("Authorization: Bearer " + std::string(token)) + "\n"};
}

rt::Task<std::optional<Json>> curl_json_request(std::string url, process::CurlInput input) {
  // The system's curl: it is handed the user's GitHub token, and a folder on the search path
  // could hold a run's program of that name.
  auto curl = rt::find_system_program("curl");
  if (!curl) co_return std::nullopt;
  process::Command command(*curl);
  command.args({"-q", "-sS", "--proto", "=https", "--max-time", "20", "-K", "-", url});
  rt::strip_service_env(command);
  command.env_remove("BW_SESSION").env("PATH", rt::kSystemProgramPath).die_with_parent();
  process::RunOptions options = process::curl_run_options(input);
  options.timeout = std::chrono::seconds(25);
  options.max_output = process::output_cap;
  auto output = co_await process::run_async(std::move(command), std::move(options));
  if (!output || output->timed_out) co_return std::nullopt;
  auto body = json::parse(output->out);
  if (!body) co_return std::nullopt;
  co_return std::optional<Json>(std::move(*body));
}

Result<std::pair<std::string, uint64_t>> open_sign_in_attempt(core::Core& core) {
  auto client_id = github_client_id();
  if (!client_id) return fail(std::string(kSignInNotSetUp));
  uint64_t ticket = next_ticket.fetch_add(1);
  auto& state = sign_in_state();
  std::lock_guard guard(state.lock);
  state.entries[core.data_dir] = SignInEntry{std::nullopt, ticket, std::nullopt};
  return std::pair(std::move(*client_id), ticket);
}

rt::Task<void> github_device_signin(std::string client_id, core::CorePtr core, uint64_t ticket, SignInSetup setup) {
  const std::filesystem::path data_dir = core->data_dir;
  const auto started = setup.clock.now();

  std::string code_url = setup.hosts.web + "/login/device/code";
  auto code_config = form_request_input({{"client_id", client_id}, {"scope", "repo"}});
  auto answer = co_await curl_json_request(code_url, code_config);
  if (!answer) co_return finish_attempt(data_dir, ticket, std::string(kSignInCouldNotStart));
  if (auto* error = string_member(*answer, "error"); error && *error == "device_flow_disabled") {
    co_return finish_attempt(data_dir, ticket, std::string(kSignInFlowDisabled));
  }
  const std::string* device_code = string_member(*answer, "device_code");
  const std::string* user_code = string_member(*answer, "user_code");
  if (!device_code || !user_code || !code_like(*user_code, 16)) {
    co_return finish_attempt(data_dir, ticket, std::string(kSignInCouldNotStart));
  }
  const std::string device = *device_code;
  const auto allowed = std::chrono::seconds(std::min<uint64_t>(seconds_member(*answer, "expires_in", 900), 900));
  uint64_t interval = std::clamp<uint64_t>(seconds_member(*answer, "interval", 5), 5, 60);
  {
    auto& state = sign_in_state();
    std::lock_guard guard(state.lock);
    auto it = state.entries.find(data_dir);
    if (it == state.entries.end() || it->second.ticket != ticket) co_return;
    it->second.user_code = *user_code;
  }

  std::string token_url = setup.hosts.web + "/login/oauth/access_token";
  auto token_config = form_request_input(
      {{"client_id", client_id}, {"device_code", device}, {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  std::string token;
  while (true) {
    auto pause = std::chrono::seconds(interval);
    co_await setup.clock.wait(pause);
    if (!sign_in_is_current(data_dir, ticket)) co_return;
    if (setup.clock.now() - started >= allowed) co_return finish_attempt(data_dir, ticket, std::string(kSignInExpired));
    auto reply = co_await curl_json_request(token_url, token_config);
    if (!reply) continue;
    if (!reply->is_object()) co_return finish_attempt(data_dir, ticket, std::string(kSignInCouldNotStart));
    if (auto* access = string_member(*reply, "access_token"); access && !access->empty()) {
      token = *access;
      break;
    }
    const std::string* error = string_member(*reply, "error");
    std::string_view e = error ? std::string_view(*error) : std::string_view();
    if (e == "authorization_pending") continue;
    if (e == "slow_down") {
      interval = std::min<uint64_t>(interval + 5, 60);
      continue;
    }
    std::string_view outcome = kSignInCouldNotStart;
    if (e == "expired_token" || e == "token_expired") outcome = kSignInExpired;
    if (e == "access_denied") outcome = kSignInDenied;
    if (e == "device_flow_disabled") outcome = kSignInFlowDisabled;
    co_return finish_attempt(data_dir, ticket, std::string(outcome));
  }

  rt::register_secrets(token);
  if (!sign_in_is_current(data_dir, ticket)) co_return;

  std::string user_url = setup.hosts.api + "/user";
  auto user_config = user_request_input(token);
  auto user = co_await curl_json_request(user_url, user_config);
  std::string login = "your account";
  if (user) {
    if (auto* l = string_member(*user, "login"); l && code_like(*l, 60)) login = *l;
  }
  if (!sign_in_is_current(data_dir, ticket)) co_return;

  auto store = vault::vault_store(*core);
  auto keep = [store, token] { return store->set(std::string(kGitHubDeviceSecret), token); };
  auto kept = co_await rt::run_blocking(keep);
  if (!kept) co_return finish_attempt(data_dir, ticket, std::string(kSignInNotKept));

  if (!sign_in_is_current(data_dir, ticket)) {
    auto drop = [store] { (void)store->remove(std::string(kGitHubDeviceSecret)); };
    co_await rt::run_blocking(drop);
    co_return;
  }
  auto record = [core, login] {
    core->with_db([&](sqlite::Database& db) { (void)db::put_setting(db, kGitHubDeviceUserKey, login); });
  };
  co_await rt::run_blocking(record);
  finish_attempt(data_dir, ticket, std::nullopt);
}

std::optional<std::string> start_github_sign_in_with(const core::CorePtr& core, SignInSetup setup) {
  auto opened = open_sign_in_attempt(*core);
  if (!opened) return opened.error();
  rt::spawn(github_device_signin(std::move(opened->first), core, opened->second, std::move(setup)));
  return std::nullopt;
}

std::optional<std::string> start_github_sign_in(const core::CorePtr& core) {
  return start_github_sign_in_with(core, default_sign_in_setup());
}

void cancel_github_sign_in(core::Core& core) {
  auto& state = sign_in_state();
  std::lock_guard guard(state.lock);
  state.entries.erase(core.data_dir);
}

std::optional<std::string> sign_out_github(core::Core& core) {
  cancel_github_sign_in(core);
  auto store = vault::vault_store(core);
  auto deleted = store->remove(std::string(kGitHubDeviceSecret));
  core.with_db([](sqlite::Database& db) { (void)db::put_setting(db, kGitHubDeviceUserKey, ""); });
  if (!deleted) {
    return fmt::format("Signed out of GitHub, but the token could not be deleted from the keychain: {}",
                       rt::redact_secrets(deleted.error()));
  }
  return std::nullopt;
}

std::optional<std::string> apply_github_sign_in(const core::CorePtr& core, std::string_view value) {
  if (value == "start") return start_github_sign_in(core);
  if (value == "cancel") {
    cancel_github_sign_in(*core);
    return std::nullopt;
  }
  if (value == "sign_out") return sign_out_github(*core);
  return std::string(kSignInBadValue);
}

Json github_sign_in_status(core::Core& core) {
  auto user = core.with_db([](sqlite::Database& db) -> std::optional<std::string> {
    auto v = db::read_setting(db, kGitHubDeviceUserKey);
    if (!v || !*v || (*v)->empty()) return std::nullopt;
    return **v;
  });
  Json status = Json::object();
  status["available"] = github_client_id().has_value();
  status["signed_in"] = user.has_value();
  status["user"] = user ? Json(*user) : Json(nullptr);
  status["code"] = nullptr;
  status["url"] = nullptr;
  status["error"] = nullptr;
  auto& state = sign_in_state();
  std::lock_guard guard(state.lock);
  if (auto it = state.entries.find(core.data_dir); it != state.entries.end()) {
    if (it->second.user_code) {
      status["code"] = *it->second.user_code;
      status["url"] = std::string(kGitHubDevicePage);
    }
    if (it->second.message) status["error"] = *it->second.message;
  }
  return status;
}

}  // namespace pellakin::vault
