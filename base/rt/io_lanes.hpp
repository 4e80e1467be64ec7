#pragma once
// Sockets of the servers run on I/O lanes: contexts of one thread each. On the shared runtime
// every completion that leaves more work queued wakes a second thread to take over the poll, a
// futex round trip on each request; on a lane the thread that saw the socket ready runs the
// handler and goes back to its poll. Connections are spread over the lanes in turn.
#include <boost/asio/any_io_executor.hpp>

namespace pellakin::rt {

// The next lane's executor (round robin). The lanes are built on first use and never stopped
// (runtime.cpp, beside the shared runtime).
boost::asio::any_io_executor io_lane();

}  // namespace pellakin::rt
