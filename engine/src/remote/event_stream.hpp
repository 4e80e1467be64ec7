#pragma once
// The event stream of paired devices: server-sent events with ids made of the engine process's
// instance id and the event's sequence number, replayed from the hub's buffer after a reconnect.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/connection.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::core {
class EventHub;
struct EventRecord;
}

namespace pellakin::remote {

struct RemoteServer;

bool is_streamable_event(std::string_view name);

// The sequence number a Last-Event-ID names when it is "<instance>-<number>" of this process.
std::optional<uint64_t> parse_last_event_id(std::string_view value, std::string_view instance_id);

// "id: {}-{}\nevent: {}\ndata: {}\n\n"; empty for an event that is not streamed.
std::string event_frame(std::string_view instance_id, const core::EventRecord& record);

// Streams until the device is unpaired, the client goes away or the server shuts down; the
// connection closes afterwards (always false).
rt::Task<bool> remote_event_stream(http::Connection& conn, const http::RequestHead& head, const std::string& origin,
                                   std::shared_ptr<RemoteServer> server);

}  // namespace pellakin::remote
