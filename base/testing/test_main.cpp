// The one main of every test executable: the process is set up as the engine sets up its own
// (a peer that goes away mid-write must not end it, and files it makes are private), a fault
// report that a fixture reads from a program it started fails the running test, then the tests
// run. It ends as the programs do: a test's detached task may still be inside a function
// that reads a function-local static, which exit() would destroy under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/core/leave.hpp"
#include "base/testing/sanitizer_report.hpp"

int main(int argc, char** argv) {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  pellakin::testing::fault_reporter = [](const std::string& program, const std::string& report) {
    ADD_FAILURE() << program << " reported a fault:\n" << report;
  };
  pellakin::leave_process(RUN_ALL_TESTS());
}
