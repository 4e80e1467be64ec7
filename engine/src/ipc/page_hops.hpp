#pragma once
// Where a `read_page` address really leads, for a run whose network is held to some hosts: the
// page reader follows redirects by itself, so each hop is asked for here first, without being
// followed, and its host checked before the next is asked.
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::ipc {

// `host` (lower case) on the allow-list: "a.com", or "*.a.com" for the hosts below it only.
bool host_allowed(std::string_view host, const std::vector<std::string>& hosts);

// The address that answers without a redirect, every host on the way allowed; or the error the
// agent is shown. `folder` is the caller's own scratch folder (the asking program's home).
Result<std::string> allowed_destination(const std::string& address, const std::vector<std::string>& hosts,
                                        const std::string& folder);

}  // namespace pellakin::ipc
