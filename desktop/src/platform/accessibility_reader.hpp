#pragma once
// The program's side of the accessibility reader (accessibility_reader_mode.hpp): the one child
// process that uses the AT-SPI client library for the whole program, started at the first read
// and again after it ended or stopped answering. The tutorial recording's watcher and the
// tracker's browser reads both go through it, one request at a time, from any thread.
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/platform/atspi_browser_tab.hpp"
#include "desktop/src/platform/ax_tree.hpp"

namespace pellakin::desktop::platform {

// The watcher's tree. Elements of a reader that has since been started again read as empty.
std::unique_ptr<AxTree> make_reader_ax_tree();

// What atspi_read_front_tab reads, through the reader; nothing read (no `bus`) when the reader
// cannot be started or does not answer within `limit_ms` (and the moment it takes to start).
BrowserTabReading read_browser_front_tab(const FrontWindowIdentity& front, int limit_ms);

// The program whose side mode is the reader: this one unless set (tests, whose own programs have
// no side modes, name one that has). A reader that runs is ended; the next read starts one afresh.
void set_accessibility_reader_program(std::string path);

}  // namespace pellakin::desktop::platform
