#pragma once
// The accessibility reader process's connection to the session's accessibility bus. libatspi
// keeps one connection per process and no locks, and GTK's own accessibility bridge shares that
// connection inside the program: only the reader (accessibility_reader_mode) uses the library,
// from its one thread, with the thread's default main context.

namespace pellakin::desktop::platform {

// Connects with a few tries; every call then waits at most `call_timeout_ms` for its reply.
// Whether the bus's desktop answers; once it did, later calls answer true at once.
bool atspi_connect(int call_timeout_ms);

// Delivers what the bus announced since the last call (new applications, changed children).
void atspi_dispatch_announcements();

}  // namespace pellakin::desktop::platform
