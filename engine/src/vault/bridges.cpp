#include "engine/src/core/core.hpp"
#include "engine/src/vault/bridges.hpp"

#include <nlohmann/json.hpp>

#include "base/rt/search_path.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "base/process/helper_runner.hpp"
#include "engine/src/core/user_programs.hpp"
#include "engine/src/vault/choose_keychain.hpp"
#include "engine/src/vault/tool_run.hpp"

namespace pellakin::vault {
namespace {

constexpr BridgeProvider one_password{"1password", "1Password", "op",
                                      "Install the 1Password CLI (op) to use this bridge.",
                                      "Sign in with `op signin` in a terminal."};
constexpr BridgeProvider bitwarden{"bitwarden", "Bitwarden", "bw", "Install the Bitwarden CLI (bw) to use this bridge.",
                                   "Unlock with `bw unlock` and start Pellakin with BW_SESSION in its environment."};
constexpr std::size_t max_hits = 25;

bool is_bitwarden(const BridgeProvider& p) { return p.id == bitwarden.id; }

Result<ToolOutput> run_bridge_cli(const BridgeRunner& runner, const BridgeProvider& p, std::vector<std::string> args) {
  auto program = rt::find_program_outside_runs(p.program, runner.path);
  if (!program) return fail("not found");
  ToolRun run{.program = *program, .args = std::move(args), .path = runner.path, .limit = std::chrono::seconds(5)};
  if (is_bitwarden(p) && runner.bitwarden_session) run.env["BW_SESSION"] = *runner.bitwarden_session;
  return run_tool(run);
}

// A non-empty string member, else nothing.
std::optional<std::string> text_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool valid_item_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string without_trailing_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

constexpr record::Field<BridgeHit> hit_fields[] = {
    {"id", &BridgeHit::id}, {"title", &BridgeHit::title}, {"subtitle", &BridgeHit::subtitle},
};

}  // namespace

Result<BridgeProvider> parse_bridge_provider(std::string_view provider) {
  if (provider == one_password.id) return one_password;
  if (provider == bitwarden.id) return bitwarden;
  return fail("Unknown provider");
}

std::optional<Json> parse_cli_json(std::string_view output) {
  std::string text = text::lossy_utf8(output);
  auto start = text.find_first_of("{[");
  if (start == std::string::npos) return std::nullopt;
  auto value = json::parse(std::string_view(text).substr(start));
  if (!value) return std::nullopt;
  return std::move(*value);
}

BridgeRunner bridge_runner(core::Core& core) {
  return {core::user_program_path(core), process_secrets().bitwarden_session};
}

Result<BridgeStatus> bridge_status(const BridgeRunner& runner, std::string_view provider) {
  auto p = parse_bridge_provider(provider);
  if (!p) return std::unexpected(p.error());
  BridgeStatus status{std::string(p->id), false, false, std::nullopt, std::string(p->install_hint)};
  auto version = run_bridge_cli(runner, *p, {"--version"});
  if (!version || !version->success) return status;
  status.installed = true;
  status.hint = std::string(p->sign_in_hint);
  auto account = is_bitwarden(*p) ? run_bridge_cli(runner, *p, {"status"})
                                  : run_bridge_cli(runner, *p, {"whoami", "--format", "json"});
  if (!account || !account->success) return status;
  auto value = parse_cli_json(account->out);
  if (!value) return status;
  if (is_bitwarden(*p)) {
    status.signed_in = value->is_object() && text_member(*value, "status") == "unlocked";
    status.account = text_member(*value, "userEmail");
  } else {
    status.signed_in = true;
    status.account = text_member(*value, "email");
  }
  if (status.signed_in) status.hint.reset();
  return status;
}

Result<std::vector<BridgeHit>> bridge_search(const BridgeRunner& runner, std::string_view provider,
                                             const std::string& query) {
  auto p = parse_bridge_provider(provider);
  if (!p) return std::unexpected(p.error());
  if (query.size() > 200) return fail("Query is too long");
  std::string trimmed(text::trim(query));
  auto listed = is_bitwarden(*p) ? run_bridge_cli(runner, *p, {"--nointeraction", "list", "items", "--search=" + trimmed})
                                 : run_bridge_cli(runner, *p, {"item", "list", "--format", "json"});
  std::optional<Json> value;
  if (listed && listed->success) value = parse_cli_json(listed->out);
  if (!value) return failf("{} search failed. {}", p->label, p->sign_in_hint);

  std::vector<BridgeHit> hits;
  if (!value->is_array()) return hits;
  std::string needle = text::to_lower(trimmed);
  for (const auto& item : *value) {
    if (hits.size() >= max_hits) break;
    auto id = text_member(item, "id");
    if (!id) continue;
    BridgeHit hit{*id, {}, {}};
    if (is_bitwarden(*p)) {
      hit.title = text_member(item, "name").value_or("");
      auto login = item.find("login");
      if (login != item.end()) hit.subtitle = text_member(*login, "username").value_or("");
    } else {
      hit.title = text_member(item, "title").value_or("");
      hit.subtitle = text_member(item, "additional_information").value_or("");
      bool match = text::to_lower(hit.title).find(needle) != std::string::npos ||
                   text::to_lower(hit.subtitle).find(needle) != std::string::npos;
      if (!match) continue;
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<vault::VaultEntry> bridge_import(core::Core& core, const BridgeRunner& runner, std::string_view provider,
                                           const std::string& item_id, const std::string& name) {
  auto p = parse_bridge_provider(provider);
  if (!p) return std::unexpected(p.error());
  if (!vault::valid_vault_name(name)) return fail("Invalid vault name");
  if (!valid_item_id(item_id)) return fail("Invalid item id");
  auto read = is_bitwarden(*p)
                  ? run_bridge_cli(runner, *p, {"--nointeraction", "get", "password", item_id})
                  : run_bridge_cli(runner, *p, {"item", "get", item_id, "--fields", "password", "--reveal", "--format", "json"});
  if (!read || !read->success) return failf("Could not read the item from {}. {}", p->label, p->sign_in_hint);
  if (!text::is_valid_utf8(read->out)) return fail("Item has no usable password");

  std::optional<std::string> value;
  if (!is_bitwarden(*p)) {
    if (auto parsed = json::parse(read->out)) {
      const Json* field = &*parsed;
      if (parsed->is_array() && !parsed->empty()) field = &(*parsed)[0];
      if (field->is_object()) {
        auto v = field->find("value");
        if (v != field->end() && v->is_string()) value = v->get<std::string>();
      }
    }
  }
  if (!value) value = without_trailing_line_ends(read->out);
  if (value->empty()) return fail("Item has no password");
  std::string note = fmt::format("Imported from {}", p->label);
  return vault::vault_store_secret(core, name, *value, note, std::string(p->id));
}

Json bridge_status_json(const BridgeStatus& status) {
  static constexpr record::Field<BridgeStatus> fields[] = {
      {"provider", &BridgeStatus::provider}, {"installed", &BridgeStatus::installed},
      {"signedIn", &BridgeStatus::signed_in}, {"account", &BridgeStatus::account},
      {"hint", &BridgeStatus::hint},
  };
  return record::to_json<BridgeStatus>(status, fields);
}

Json bridge_hits_json(const std::vector<BridgeHit>& hits) {
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(record::to_json<BridgeHit>(h, hit_fields));
  return list;
}

}  // namespace pellakin::vault
