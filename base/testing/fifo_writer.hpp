#pragma once
// The writing end of a FIFO once some process opened it for reading: how a test holds a program
// (a run in its walls) at a point of its script and lets it go on. The guard is generous and no
// time is asserted.
#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>

namespace pellakin::testing {

// The writer, or -1 when nobody opened the FIFO for reading within about a minute.
inline int writer_once_read(const std::string& pipe) {
  int writer = -1;
  for (int i = 0; i < 3000 && writer < 0; ++i) {
    writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return writer;
}

}  // namespace pellakin::testing
