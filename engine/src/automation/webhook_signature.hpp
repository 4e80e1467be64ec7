#pragma once
// A webhook delivery's signature, in the engine's own header scheme (x-pellakin-signature over
// "{timestamp}.{body}" or the body, hex) or the standard one (webhook-signature "v1,{base64}"
// pieces over "{id}.{timestamp}.{body}"), and the freshness of its timestamp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/automation/automation_request.hpp"

namespace pellakin::automation {

// Nothing when the signature holds for `secret` at `now_s` (Unix seconds); else its 401. The
// standard scheme applies when its signature header came.
std::optional<AutomationReply> check_webhook_signature(const SignatureHeaders& headers, std::string_view secret,
                                                       std::string_view body, int64_t now_s);

// The standard scheme's key: the Base64 after "whsec_" when it decodes, else the whole text.
std::string standard_signing_key(std::string_view secret);

}  // namespace pellakin::automation
