#pragma once
// Tests only: a scripted HTTPS server of engine/tests/fakes (fake_github, fake_endpoint) on
// 127.0.0.1. It is given a fresh folder, makes its own certificate there (cert.pem, which curl
// is told to trust through CURL_CA_BUNDLE) and prints its port first; it ends when its standard
// input closes, that is with this object.
#include <unistd.h>

#include <string>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

class HttpsFake {
 public:
  explicit HttpsFake(const std::string& program) {
    process::Command command("/usr/bin/python3");
    command.args({program, dir_.path().string()})
        .std_in(process::Stdio::pipe)
        .std_out(process::Stdio::pipe)
        .std_err(process::Stdio::inherit);
    auto child = command.spawn();
    if (!child) return;
    child_ = std::move(*child);
    char c;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') port_.push_back(c);
  }
  bool started() const { return !port_.empty(); }
  std::string url() const { return "https://127.0.0.1:" + port_; }
  const std::string& port() const { return port_; }
  std::string cert() const { return (dir_.path() / "cert.pem").string(); }
  // The fake's folder: its scenario and what it records.
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  process::Child child_;
  std::string port_;
};

}  // namespace pellakin::testing
