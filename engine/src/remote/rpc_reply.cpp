#include "engine/src/remote/rpc_reply.hpp"

#include <nlohmann/json.hpp>

namespace pellakin::remote {

std::string rpc_ok_body(std::string_view result_json) {
  std::string body;
  body.reserve(result_json.size() + 21);
  body += R"({"ok":true,"result":)";
  body += result_json;
  body += '}';
  return body;
}

std::string rpc_reply_body(const dispatch::CommandReply& reply) {
  if (reply) return rpc_ok_body(*reply);
  Json err = Json::object();
  err["error"] = reply.error();
  err["ok"] = false;
  return json::write_sorted(err);
}

}  // namespace pellakin::remote
