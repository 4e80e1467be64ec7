#pragma once
// This process's one connection to the session's accessibility bus, shared by the tutorial
// watcher and the tracker's browser reader: libatspi keeps a single connection per process.
#include <glib.h>

namespace pellakin::desktop::platform {

struct AtspiConnection {
  bool ok = false;     // the bus's desktop answers
  bool owner = false;  // this init set the library up (and its connection runs on `context`)
};

// Connects with a few tries; every call waits at most `call_timeout_ms` for its reply.
AtspiConnection atspi_connect(GMainContext* context, int call_timeout_ms);
// Given up by one user of a connection that was `ok`; the library is closed after the last
// one (the browser reader keeps its use for good).
void atspi_disconnect();

}  // namespace pellakin::desktop::platform
