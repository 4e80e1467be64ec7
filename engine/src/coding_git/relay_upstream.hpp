#pragma once
// The relay's call to GitHub: one curl run per request, the owner's token only on curl's
// standard input, GitHub's answer streamed back to the agent's git. For an accepted push the
// report is read on the way, and a confirmed update is recorded as the run's pushed commit.
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/coding_git/git_relay_config.hpp"
#include "engine/src/coding_git/push_policy.hpp"
#include "engine/src/coding_git/relay_routes.hpp"
#include "base/process/process.hpp"

namespace pellakin::coding_git {

// The payloads of a run of pkt-lines (flush and other special packets skipped); nothing when
// the bytes do not end at a packet boundary.
std::optional<std::vector<std::string>> split_pkt_lines(std::string_view bytes);
// GitHub's report holds "unpack ok" and "ok {ref}" (inside band 1 with side-band).
bool upstream_push_confirmed(std::string_view answer, bool side_band, std::string_view ref_name);
// A header line (the status line excluded) names a content encoding.
bool response_is_encoded(const std::vector<std::string>& header_lines);

// The curl run of a request, not started; its configuration (the token) goes on standard input.
process::Command upstream_command(const RelayRequest& request, const std::optional<std::filesystem::path>& body_file,
                                  bool accepted_push, const GitRelayConfig& config);

// Writes GitHub's whole answer to the client, or "502 Bad Gateway".
rt::Task<void> relay_upstream(const RelayRequest& request, std::optional<std::filesystem::path> body_file,
                              std::optional<AcceptedPush> accepted, const GitRelayConfig& config,
                              boost::asio::ip::tcp::socket& client);

}  // namespace pellakin::coding_git
