#pragma once
// Calls of Composio's REST API through curl, the API key travelling only in curl's
// configuration; the user's messages for every failure; whether Composio is on; the engine's
// Composio user id.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/rt/curl_exchange.hpp"

namespace pellakin::vault {

inline constexpr std::string_view kComposioKeyName = "COMPOSIO_API_KEY";
inline constexpr std::string_view kComposioEnabledKey = "composio.enabled";
inline constexpr std::string_view kComposioUserIdKey = "composio.userId";

// Composio's API address; tests point it at a scripted service (absent: the built-in one).
void override_composio_base(std::optional<std::string> base);
std::string composio_base();

// The reply whatever its status. Fails with "Invalid Composio request" (no curl started) for
// an address or key with a control character, or with the exchange's texts.
rt::Task<Result<rt::CurlReply>> composio_curl(std::shared_ptr<core::Core> core, std::string key,
                                              std::string method, std::string path, std::optional<Json> body);
// The body of a 2xx reply as JSON (null when it is not JSON), else composio_error_text; the
// outcome is recorded as the folder's last error.
rt::Task<Result<Json>> composio_request(std::shared_ptr<core::Core> core, std::string key, std::string method,
                                        std::string path, std::optional<Json> body);
std::string composio_error_text(const rt::CurlReply& reply, std::string_view key);

// The key of the secret store (cached per data folder); fails while Composio is off.
rt::Task<Result<std::string>> composio_key(std::shared_ptr<core::Core> core);
bool composio_enabled(core::Core& core);
bool composio_key_present(core::Core& core);
Result<std::string> composio_user_id(core::Core& core);
bool valid_composio_user_id(std::string_view id);

// Leading digits with an optional unit ("h", "m"; "ms" and "s" are taken as they are).
std::optional<uint64_t> parse_rate_value(std::string_view text);
Json parse_json_or_null(std::string_view bytes);
std::optional<std::string> json_pointer_text(const Json& value, std::string_view pointer);
std::optional<std::string> https_url_or_none(const std::optional<std::string>& url);

// One setting under the database lock: a read error counts as absent, a write error is its text.
std::optional<std::string> read_setting_locked(core::Core& core, std::string_view key);
Status put_setting_locked(core::Core& core, std::string_view key, std::string_view value);

}  // namespace pellakin::vault
