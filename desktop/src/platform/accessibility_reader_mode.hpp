#pragma once
// The accessibility reader: the side mode ("--accessibility-reader") in which the program reads
// the session's accessibility bus for itself. libatspi keeps one connection per process and no
// locks, and inside the program GTK's own accessibility bridge shares that connection and
// dispatches it on the toolkit's thread; so no thread of the program calls the library, and this
// process, with no toolkit in it, uses it from its one thread. It answers the requests of
// accessibility_reader_wire.hpp read from `in`, one line each, until `in` ends.
#include <istream>
#include <ostream>

namespace pellakin::desktop::platform {

int run_accessibility_reader(std::istream& in, std::ostream& out);
// The side mode on the standard streams.
int run_accessibility_reader_mode();

}  // namespace pellakin::desktop::platform
