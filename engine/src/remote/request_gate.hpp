#pragma once
// The checks of a request before its body is read (the remote server's steps 2 to 5): the
// options, the host and origin, and for a command a paired device, from the texts of its head.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/http/head.hpp"
#include "base/http/reply.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/server.hpp"

namespace pellakin::remote {

// The texts of a request's head that its checks read: views into the head.
struct HeadTexts {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> token;  // a command's
};

HeadTexts head_texts(const http::RequestHead& head, bool rpc_path);

// Copies of the texts for a hand-off to the pool, which may outlive the head. The views point
// into copies that stay where they are when this moves.
class HeadCopies {
 public:
  explicit HeadCopies(const HeadTexts& from) : copies_(std::make_unique<std::array<std::string, 3>>()) {
    views_.host = copy(0, from.host);
    views_.origin = copy(1, from.origin);
    views_.token = copy(2, from.token);
  }
  const HeadTexts& texts() const { return views_; }

 private:
  std::optional<std::string_view> copy(std::size_t at, std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    (*copies_)[at] = *text;
    return (*copies_)[at];
  }
  std::unique_ptr<std::array<std::string, 3>> copies_;
  HeadTexts views_;
};

// The device and the options as the checks before the body read them. Read in the snapshot the
// checks after the body read too, they are what those would read again: then they are taken as
// they are instead.
struct KnownCaller {
  std::optional<AuthedDevice> device;
  Result<bool> remote_allow_computer = fail("not read");  // of the options
};

// Steps 2 to 5 of every request: the options (an unreadable read is the empty list and computer
// off), host and origin, and for commands a paired device.
struct RequestGate {
  std::optional<http::Reply> refusal;
  bool remote_allow_computer = false;  // of the options
  std::string origin;                  // the allowed origin, rebuilt
  KnownCaller caller;                  // for a command: its device and the options as read
};

// Under one hold of the database lock; a command's options and device in one read transaction.
RequestGate open_request(RemoteServer& server, const HeadTexts& texts, bool rpc_path);

// check_device_token, kept for the same token while nothing has committed since and its
// last-seen time needs no refresh. Under the database lock, or on a read-only connection.
std::optional<AuthedDevice> check_token_kept(RemoteServer& server, sqlite::Database& db, std::string_view token);

}  // namespace pellakin::remote
