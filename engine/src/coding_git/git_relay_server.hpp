#pragma once
// The git relay of one turn: a loopback HTTP/1.1 server between the agent program's git and
// GitHub. Only the run's own processes get in; fetches pass through, pushes pass the push
// policy first, and every request reaches GitHub through curl with the owner's token.
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>

#include "engine/src/coding_git/git_relay_config.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::coding_git {

// At most this many connections are served at once; the rest are closed at once.
inline constexpr int relay_connection_limit = 64;

// Accepts until `stop` is set, each connection a task of its own. Connections already accepted
// run on to their end.
rt::Task<void> git_relay_server(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const GitRelayConfig> config,
                                rt::StopSignalPtr stop);

}  // namespace pellakin::coding_git
