#include "engine/src/vault/composio_catalogue.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/curl_exchange.hpp"
#include "engine/src/vault/composio_client.hpp"

namespace pellakin::vault {
namespace {

template <class T>
bool catalogue_fresh(const CachedList<T>& list) {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - list.filled);
  return age.count() <= 3599;
}

const Json* catalogue_items(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto items = reply.find("items");
  return items != reply.end() && items->is_array() ? &*items : nullptr;
}

}  // namespace

bool valid_composio_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128) return false;
  for (char c : slug) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> json_array_texts(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<ComposioToolkit> parse_toolkit_item(const Json& item) {
  auto slug = json_pointer_text(item, "/slug");
  if (!slug) return std::nullopt;
  ComposioToolkit kit;
  kit.slug = *slug;
  kit.name = json_pointer_text(item, "/name").value_or(*slug);
  kit.description = json_pointer_text(item, "/meta/description").value_or("");
  if (item.is_object() && item.contains("meta") && item["meta"].is_object()) {
    const Json& meta = item["meta"];
    if (auto c = meta.find("categories"); c != meta.end() && c->is_array()) {
      for (const auto& e : *c) {
        if (e.is_string()) kit.categories.push_back(e.get<std::string>());
        else if (auto name = json_pointer_text(e, "/name")) kit.categories.push_back(*name);
      }
    }
    if (auto n = meta.find("tools_count"); n != meta.end() && (n->is_number_unsigned() || n->is_number_integer())) {
      if (n->is_number_unsigned()) kit.tools_count = n->get<uint64_t>();
      else if (n->get<int64_t>() >= 0) kit.tools_count = static_cast<uint64_t>(n->get<int64_t>());
    }
  }
  auto logo = json_pointer_text(item, "/meta/logo");
  if (logo && logo->size() > 7 && logo->starts_with("https://")) kit.logo = logo;
  if (item.is_object()) {
    auto no_auth = item.find("no_auth");
    kit.no_auth = no_auth != item.end() && no_auth->is_boolean() && no_auth->get<bool>();
    auto managed = item.find("composio_managed_auth_schemes");
    kit.managed_auth = managed != item.end() && managed->is_array() && !managed->empty();
  }
  return kit;
}

std::string composio_tool_kind(const std::vector<std::string>& tags) {
  auto has = [&](std::string_view tag) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); };
  if (has("destructiveHint")) return "destructive";
  if (has("updateHint") || has("createHint")) return "update";
  if (has("readOnlyHint")) return "read";
  return "other";
}

std::optional<ComposioTool> parse_tool_item(const Json& item, std::string_view toolkit) {
  auto slug = json_pointer_text(item, "/slug");
  if (!slug) return std::nullopt;
  ComposioTool tool;
  tool.slug = *slug;
  tool.name = json_pointer_text(item, "/name").value_or(*slug);
  tool.description = rt::truncate_text(json_pointer_text(item, "/description").value_or(""), 1024);
  tool.toolkit = json_pointer_text(item, "/toolkit/slug").value_or(std::string(toolkit));
  if (item.is_object() && item.contains("tags")) tool.tags = json_array_texts(item["tags"]);
  tool.kind = composio_tool_kind(tool.tags);
  return tool;
}

constexpr record::Field<ComposioToolkit> toolkit_fields[] = {
    {"slug", &ComposioToolkit::slug},
    {"name", &ComposioToolkit::name},
    {"logo", &ComposioToolkit::logo},
    {"description", &ComposioToolkit::description},
    {"categories", &ComposioToolkit::categories},
    {"toolsCount", &ComposioToolkit::tools_count},
    {"noAuth", &ComposioToolkit::no_auth},
    {"managedAuth", &ComposioToolkit::managed_auth},
};

constexpr record::Field<ComposioTool> tool_fields[] = {
    {"slug", &ComposioTool::slug},       {"name", &ComposioTool::name}, {"description", &ComposioTool::description},
    {"toolkit", &ComposioTool::toolkit}, {"tags", &ComposioTool::tags}, {"kind", &ComposioTool::kind},
};

Json toolkit_json(const ComposioToolkit& kit) { return record::to_json<ComposioToolkit>(kit, toolkit_fields); }

Json tool_json(const ComposioTool& tool) { return record::to_json<ComposioTool>(tool, tool_fields); }

bool toolkit_matches(const ComposioToolkit& kit, std::string_view wanted) {
  for (const std::string* field : {&kit.slug, &kit.name, &kit.description}) {
    if (text::ascii_lower(*field).find(wanted) != std::string::npos) return true;
  }
  return false;
}

rt::Task<Result<std::vector<ComposioToolkit>>> fetch_toolkits(std::shared_ptr<core::Core> core, bool refresh) {
  auto key_task = composio_key(core);
  auto key = co_await std::move(key_task);
  if (!key) co_return std::unexpected(key.error());
  std::optional<std::vector<ComposioToolkit>> cached;
  with_composio_state(core->data_dir, [&](ComposioState& s) {
    if (!refresh && s.toolkits && catalogue_fresh(*s.toolkits)) cached = s.toolkits->items;
  });
  if (cached) co_return std::move(*cached);
  auto reply_task = composio_request(core, *key, "GET", "/toolkits?limit=1000&sort_by=usage", std::nullopt);
  auto reply = co_await std::move(reply_task);
  if (!reply) co_return std::unexpected(reply.error());
  std::vector<ComposioToolkit> kits;
  if (const Json* items = catalogue_items(*reply)) {
    for (const auto& item : *items) {
      if (auto kit = parse_toolkit_item(item)) kits.push_back(std::move(*kit));
    }
  }
  with_composio_state(core->data_dir, [&](ComposioState& s) {
    s.toolkits = CachedList<ComposioToolkit>{std::chrono::steady_clock::now(), kits};
  });
  co_return kits;
}

rt::Task<Result<std::vector<ComposioTool>>> fetch_toolkit_tools(std::shared_ptr<core::Core> core, std::string toolkit,
                                                                 bool refresh) {
  if (!valid_composio_slug(toolkit)) co_return fail("Invalid toolkit");
  auto key_task = composio_key(core);
  auto key = co_await std::move(key_task);
  if (!key) co_return std::unexpected(key.error());
  std::string slug = text::ascii_lower(toolkit);
  std::optional<std::vector<ComposioTool>> cached;
  with_composio_state(core->data_dir, [&](ComposioState& s) {
    auto it = s.tools.find(slug);
    if (!refresh && it != s.tools.end() && catalogue_fresh(it->second)) cached = it->second.items;
  });
  if (cached) co_return std::move(*cached);
  std::string path = "/tools?toolkit_slug=" + slug + "&limit=1000";
  auto reply_task = composio_request(core, *key, "GET", std::move(path), std::nullopt);
  auto reply = co_await std::move(reply_task);
  if (!reply) co_return std::unexpected(reply.error());
  std::vector<ComposioTool> tools;
  if (const Json* items = catalogue_items(*reply)) {
    for (const auto& item : *items) {
      if (auto tool = parse_tool_item(item, slug)) tools.push_back(std::move(*tool));
    }
  }
  with_composio_state(core->data_dir, [&](ComposioState& s) {
    s.tools[slug] = CachedList<ComposioTool>{std::chrono::steady_clock::now(), tools};
  });
  co_return tools;
}

}  // namespace pellakin::vault
