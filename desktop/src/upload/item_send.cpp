#include "desktop/src/upload/item_send.hpp"

#include <nlohmann/json.hpp>


namespace pellakin::desktop {
namespace {

constexpr const char* kCorruptItem = "Corrupt queue item";

// The item's own request: POST of its path and body under its id.
rt::Task<ServiceResult<Json>> send_plain_item(std::shared_ptr<UploadHost> host, const Item& item) {
  if (!item.payload.is_object()) co_return std::unexpected(upload_item_error("bad_item", kCorruptItem));
  auto path = item.payload.find("path");
  // A hand-edited queue.json must not turn the request elsewhere.
  if (path == item.payload.end() || !path->is_string() || !check_payload_path(item.payload))
    co_return std::unexpected(upload_item_error("bad_item", kCorruptItem));
  auto body_it = item.payload.find("body");
  Json body = body_it == item.payload.end() ? Json(nullptr) : *body_it;
  auto request = api_request_inner(host->service(), "POST", path->get<std::string>(), {}, std::move(body), item.id);
  co_return co_await std::move(request);
}

// The first domain that is an object, not for funnels and in the pass's status; its id only
// when that is a text.
std::optional<std::string> choose_link_domain(const Json& domains) {
  if (!domains.is_array()) return std::nullopt;
  for (const char* word : {"active", "provisioning"}) {
    for (const auto& entry : domains) {
      if (!entry.is_object()) continue;
      auto purpose = entry.find("purpose");
      if (purpose != entry.end() && purpose->is_string() && purpose->get_ref<const std::string&>() == "funnels")
        continue;
      auto status = entry.find("status");
      if (status == entry.end() || !status->is_string() || status->get_ref<const std::string&>() != word) continue;
      auto id = entry.find("id");
      if (id != entry.end() && id->is_string()) return id->get<std::string>();
      break;
    }
  }
  return std::nullopt;
}

bool body_fits_domain(const Json& payload) {
  if (!payload.is_object()) return false;
  auto body = payload.find("body");
  return body == payload.end() || body->is_null() || body->is_object();
}

void set_domain(Json& payload, const std::string& domain, bool create_body) {
  auto body = payload.find("body");
  if (body == payload.end()) {
    if (!create_body) return;
    payload["body"] = Json::object();
    body = payload.find("body");
  }
  if (body->is_null()) *body = Json::object();
  (*body)["domain_id"] = domain;
}

rt::Task<ServiceResult<Json>> send_link_item(std::shared_ptr<UploadState> state, std::shared_ptr<UploadHost> host, Item item) {
  if (!body_fits_domain(item.payload)) co_return std::unexpected(upload_item_error("bad_item", kCorruptItem));
  auto body = item.payload.find("body");
  if (body == item.payload.end() || !body->is_object() || !body->contains("domain_id")) {
    auto looking = api_request_inner(host->service(), "GET", "/links/domains", {}, std::nullopt, std::nullopt);
    auto domains = co_await std::move(looking);
    if (!domains) co_return std::unexpected(domains.error());
    auto chosen = choose_link_domain(*domains);
    if (!chosen)
      co_return std::unexpected(upload_item_error(
          "no_link_domain", "No short-link domain is set up. Add one in Corvessa, then retry.", 400));
    {
      std::lock_guard lock(state->queue.mutex);
      for (auto& stored : state->queue.items)
        if (stored.id == item.id && body_fits_domain(stored.payload)) set_domain(stored.payload, *chosen, false);
      (void)queue_save(state->queue.file, state->queue.items);
    }
    set_domain(item.payload, *chosen, true);
  }
  auto sending = send_plain_item(host, item);
  co_return co_await std::move(sending);
}

}  // namespace

ServiceError upload_item_error(std::string code, std::string message, uint16_t status) {
  return ServiceError{std::nullopt, std::move(code), std::move(message), status};
}

rt::Task<ServiceResult<Json>> send_queue_item(std::shared_ptr<UploadState> state, std::shared_ptr<UploadHost> host, Item item) {
  if (item.kind == ItemKind::recording) {
    auto uploading = upload_recording(host, std::move(item));
    co_return co_await std::move(uploading);
  }
  if (item.kind == ItemKind::link) {
    auto linking = send_link_item(state, host, std::move(item));
    co_return co_await std::move(linking);
  }
  auto sending = send_plain_item(host, item);
  co_return co_await std::move(sending);
}

}  // namespace pellakin::desktop
