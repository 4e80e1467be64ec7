#include "engine/src/automation/webhooks.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/crypto/compare.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/automation/automation_commands.hpp"
#include "engine/src/automation/automation_request.hpp"
#include "engine/src/automation/automation_settings.hpp"
#include "engine/src/automation/public_webhook_settings.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/workflows/routines.hpp"

namespace pellakin::automation {
namespace {

constexpr std::string_view kWebhookListColumns =
    "id, name, target_kind, target_id, route_token, secret IS NOT NULL, created_at, last_hit_at";

std::string target_id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : json::write(id); }

Result<std::string> target_kind_text(const Json& kind) {
  if (!kind.is_string()) return fail(json::invalid_type(kind, "a string"));
  return kind.get<std::string>();
}

// One row of the list's columns as its JSON object.
Json webhook_row_json(const sqlite::Statement& st, const std::optional<std::string>& local_base,
                      const std::optional<std::string>& public_base) {
  const std::string kind = st.text(2);
  const std::string token = st.text(4);
  const bool has_secret = st.int64(5) != 0;
  Json out = Json::object();
  out["id"] = st.int64(0);
  out["name"] = st.text(1);
  out["target"] = Json{{"kind", kind}, {"id", st.text(3)}};
  auto url = webhook_hook_url(local_base, token);
  out["url"] = url ? Json(*url) : Json(nullptr);
  if (public_base && is_public_webhook(kind, has_secret)) out["publicUrl"] = *webhook_hook_url(public_base, token);
  out["hasSecret"] = has_secret;
  out["createdAt"] = st.int64(6);
  auto hit = st.opt_int64(7);
  out["lastHitAt"] = hit ? Json(*hit) : Json(nullptr);
  return out;
}

struct WebhookBases {
  std::optional<std::string> local;
  std::optional<std::string> published;
};

Result<WebhookBases> webhook_bases(core::Core& core) {
  auto view = load_automation_settings(core);
  if (!view) return std::unexpected(view.error());
  return WebhookBases{view->base_url, public_base_url(core)};
}

// "Unknown target" for what no webhook may aim at; a failed read as its text.
Status check_webhook_target(core::Core& core, const WebhookTarget& target) {
  const Status unknown = fail("Unknown target");
  if (target.kind == "agent") return core::get_agent(core, target.id) ? Status{} : unknown;
  if (target.kind != "workflow" && target.kind != "routine") return unknown;
  auto id = text::parse_integer<int64_t>(target.id);
  if (!id) return unknown;
  if (target.kind == "workflow") {
    auto enabled = core.with_db([&](sqlite::Database& db) { return read_workflow_enabled(db, *id); });
    if (!enabled) return fail(db::sql_error_text(enabled.error()));
    return *enabled ? Status{} : unknown;
  }
  auto routine = core.with_db([&](sqlite::Database& db) { return workflows::read_routine(db, *id); });
  if (!routine) return fail(db::sql_error_text(routine.error()));
  return *routine ? Status{} : unknown;
}

std::shared_ptr<core::SecretStore> webhook_secret_store(core::Core& core) {
  return core.vault.with([](auto& store) { return store; });
}

}  // namespace

Result<WebhookTarget> read_webhook_target(const Json& value) {
  WebhookTarget out;
  if (value.is_array()) {
    if (value.size() != 2) return failf("invalid length {}, expected struct WebhookTarget with 2 elements", value.size());
    auto kind = target_kind_text(value[0]);
    if (!kind) return std::unexpected(kind.error());
    return WebhookTarget{std::move(*kind), target_id_text(value[1])};
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct WebhookTarget"));
  auto kind = value.find("kind");
  if (kind == value.end()) return fail("missing field `kind`");
  auto id = value.find("id");
  if (id == value.end()) return fail("missing field `id`");
  auto kind_text = target_kind_text(*kind);
  if (!kind_text) return std::unexpected(kind_text.error());
  return WebhookTarget{std::move(*kind_text), target_id_text(*id)};
}

std::string webhook_secret_name(int64_t id) { return fmt::format("webhook.{}.secret", id); }

bool is_public_webhook(std::string_view target_kind, bool has_secret) {
  return has_secret && (target_kind == "routine" || target_kind == "workflow");
}

std::optional<std::string> webhook_hook_url(const std::optional<std::string>& base, std::string_view route_token) {
  if (!base) return std::nullopt;
  return fmt::format("{}/hook/{}", *base, route_token);
}

sqlite::Result<std::optional<bool>> read_workflow_enabled(sqlite::Database& db, int64_t workflow_id) {
  auto v = db.query_value<int64_t>("SELECT enabled FROM workflows WHERE id = ?1", workflow_id);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<bool>();
  return std::optional<bool>(**v != 0);
}

sqlite::Result<std::optional<Webhook>> find_webhook_by_route_token(sqlite::Database& db, std::string_view token) {
  auto st = db.cached("SELECT id, target_kind, target_id, route_token, secret FROM webhooks");
  if (!st) return std::unexpected(st.error());
  std::optional<Webhook> kept;
  while (true) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const sqlite::Statement& s = **st;
    std::string stored = s.text(3);
    if (crypto::constant_time_eq(stored, token)) {
      kept = Webhook{s.int64(0), s.text(1), s.text(2), std::move(stored), s.opt_text(4)};
    }
  }
  return kept;
}

Result<std::optional<std::string>> webhook_signing_secret(core::Core& core, const Webhook& webhook) {
  if (!webhook.secret) return std::optional<std::string>();
  if (*webhook.secret != kWebhookSecretMarker) return webhook.secret;
  auto store = webhook_secret_store(core);
  if (!store) return fail("No keychain available");
  auto got = store->get(webhook_secret_name(webhook.id));
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail("The webhook's signing secret is missing from the keychain");
  return std::move(*got);
}

Result<std::string> list_webhooks(core::Core& core) {
  auto bases = webhook_bases(core);
  if (!bases) return std::unexpected(bases.error());
  auto listed = core.with_db([&](sqlite::Database& db) -> Result<Json> {
    auto st = db.prepare(fmt::format("SELECT {} FROM webhooks ORDER BY id", kWebhookListColumns));
    if (!st) return fail(db::sql_error_text(st.error()));
    Json out = Json::array();
    while (true) {
      auto row = st->step();
      if (!row) return fail(db::sql_error_text(row.error()));
      if (!*row) break;
      out.push_back(webhook_row_json(*st, bases->local, bases->published));
    }
    return out;
  });
  if (!listed) return std::unexpected(listed.error());
  return json::write(*listed);
}

Result<std::string> create_webhook(core::Core& core, std::string_view name, const WebhookTarget& target,
                                   const std::optional<std::string>& secret) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail("name must not be blank");
  if (auto checked = check_webhook_target(core, target); !checked) return std::unexpected(checked.error());
  auto bases = webhook_bases(core);
  if (!bases) return std::unexpected(bases.error());
  const bool signed_hook = secret && !secret->empty();
  auto store = signed_hook ? webhook_secret_store(core) : nullptr;
  if (signed_hook && (!store || !store->status().available)) {
    return fail("No keychain available: webhook secrets are kept in the keychain");
  }

  struct Created {
    int64_t id = 0;
    Json json;
  };
  auto created = core.with_db([&](sqlite::Database& db) -> Result<Created> {
    std::optional<std::string> column;
    if (signed_hook) column = std::string(kWebhookSecretMarker);
    auto inserted = db.execute(
        "INSERT INTO webhooks (name, target_kind, target_id, route_token, secret, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        trimmed, target.kind, target.id, random_token(kRouteTokenBytes), column, now_unix_ms());
    if (!inserted) return fail(db::sql_error_text(inserted.error()));
    const int64_t id = db.last_insert_rowid();
    auto st = db.query(fmt::format("SELECT {} FROM webhooks WHERE id = ?1", kWebhookListColumns), id);
    if (!st) return fail(db::sql_error_text(st.error()));
    auto row = st->step();
    if (!row) return fail(db::sql_error_text(row.error()));
    if (!*row) return fail("The new webhook could not be read back");
    return Created{id, webhook_row_json(*st, bases->local, bases->published)};
  });
  if (!created) return std::unexpected(created.error());
  if (signed_hook) {
    // The store runs outside the database lock; a secret it refuses takes its webhook back.
    if (auto kept = store->set(webhook_secret_name(created->id), *secret); !kept) {
      (void)core.with_db([&](sqlite::Database& db) { return db.execute("DELETE FROM webhooks WHERE id = ?1", created->id); });
      return std::unexpected(kept.error());
    }
  }
  return json::write(created->json);
}

Status delete_webhook(core::Core& core, int64_t id) {
  auto removed = core.with_db([&](sqlite::Database& db) -> Result<bool> {
    auto secret = db.query_value<std::optional<std::string>>("SELECT secret FROM webhooks WHERE id = ?1", id);
    if (!secret) return fail(db::sql_error_text(secret.error()));
    if (auto gone = db.execute("DELETE FROM webhooks WHERE id = ?1", id); !gone) {
      return fail(db::sql_error_text(gone.error()));
    }
    return *secret && **secret && ***secret == kWebhookSecretMarker;
  });
  if (!removed) return std::unexpected(removed.error());
  if (*removed) {
    if (auto store = webhook_secret_store(core)) (void)store->remove(webhook_secret_name(id));
  }
  return {};
}

}  // namespace pellakin::automation
