#pragma once
// The remote server's file routes: the web app's files and a paired device's attachment
// downloads, each sent in pieces as the client takes them.
#include <memory>

#include "base/http/connection.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/remote/request_replies.hpp"
#include "engine/src/remote/server.hpp"

namespace pellakin::remote {

// GET or HEAD of any other path: a file of the web app, or its stand-in text without one.
rt::Task<bool> serve_web_app(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                             const Facts& facts);

// GET /download/{id}: an attachment, for a paired device, audited.
rt::Task<bool> serve_download(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                              const Facts& facts);

}  // namespace pellakin::remote
