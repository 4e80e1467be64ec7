#include "engine/src/serve/public_webhook_cli.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/text/utf8.hpp"
#include "engine/src/automation/public_webhook_settings.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/usage_reason.hpp"
#include "engine/src/tunnel/public_tunnel.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::serve {

const std::string_view public_webhook_usage =
    "usage: pellakin serve webhooks public on|off [--port N] [--data-dir PATH]\n"
    "       pellakin serve tunnel token [--data-dir PATH]   (the token from stdin)";

namespace {

constexpr std::size_t max_tunnel_token_input = 65536;

std::unexpected<std::string> public_webhook_usage_error(std::string_view why) {
  return rt::usage_refusal(public_webhook_usage, why);
}

// What is wrong with the words of `webhooks` (its option taken out), unless they are "public on"
// or "public off".
std::optional<std::string> webhook_words_wrong(const std::vector<std::string>& words) {
  if (words.empty()) return "webhooks needs public on or off";
  if (words[0] != "public") return fmt::format("webhooks takes public, not: {}", words[0]);
  if (words.size() == 1) return "webhooks public needs on or off";
  if (words[1] != "on" && words[1] != "off") return fmt::format("webhooks public takes on or off, not: {}", words[1]);
  if (words.size() > 2) return rt::unexpected_word(words[2]);
  return std::nullopt;
}

}  // namespace

Result<std::string> webhooks_command(sqlite::Database& db, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::optional<std::string> port_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" || args[i].starts_with("--port=")) {
      if (port_text) return public_webhook_usage_error("--port is given more than once");
      if (args[i] != "--port") port_text = args[i].substr(7);
      else if (i + 1 < args.size()) port_text = args[++i];
      else return public_webhook_usage_error("--port needs a value");
    } else {
      words.push_back(args[i]);
    }
  }
  if (auto wrong = webhook_words_wrong(words)) return public_webhook_usage_error(*wrong);
  bool on = words[1] == "on";
  std::optional<uint16_t> port;
  if (port_text) {
    port = automation::read_public_port(*port_text);
    if (!port) return fail("--port must be 1024 to 65535");
  }
  auto writing = sqlite::Transaction::immediate(db);
  if (!writing) return std::unexpected(writing.error());
  if (port) {
    if (auto r = db::write_setting(db, "publicWebhookPort", std::to_string(*port)); !r) return std::unexpected(r.error());
  }
  if (auto r = db::write_setting(db, "publicWebhookEnabled", on ? "true" : "false"); !r) return std::unexpected(r.error());
  if (auto r = writing->commit(); !r) return std::unexpected(r.error());
  auto now = automation::read_public_webhook_settings(db);
  if (!on) return std::string("Public webhooks off; this takes effect at the next start of `pellakin serve`.");
  return fmt::format("Public webhooks on (port {}, host {}); this takes effect at the next start of `pellakin serve`.",
                     now.port, now.host);
}

Result<std::string> tunnel_token_command(sqlite::Database& db, const HostContext& ctx) {
  if (ctx.stdin_is_terminal) return fail("Stdin is a terminal: pipe the token in");
  auto input = ctx.read_stdin(max_tunnel_token_input);
  if (!input) return fail("Could not read the token from stdin");
  if (!text::is_valid_utf8(*input)) return fail("The token is not valid UTF-8");
  std::string token(text::trim(*input));
  if (token.empty()) return fail("No token on stdin");
  const std::string name(tunnel::tunnel_token_name);
  if (auto stored = vault::vault_check_and_set(*ctx.secrets, name, token); !stored) return std::unexpected(stored.error());
  if (auto row = vault::upsert_vault_entry(db, name, "Cloudflare tunnel token", "manual"); !row)
    return std::unexpected(row.error());
  return std::string("Stored the tunnel token; the named tunnel uses it at the next start of `pellakin serve` "
                     "with public webhooks on.");
}

namespace {
int print_and_close(const Result<std::string>& outcome, OpenedData& data) {
  int status = print_host_outcome(outcome, public_webhook_usage);
  data.db = sqlite::Database();
  return status;
}
}  // namespace

int run_webhooks_cli(std::string_view, OpenedData& data) {
  return print_and_close(webhooks_command(data.db, data.args), data);
}

int run_tunnel_token_cli(std::string_view word, OpenedData& data) {
  // The row's word is "tunnel" followed by "token", and nothing may follow.
  if (data.args.size() != 1) return print_and_close(public_webhook_usage_error(rt::unexpected_word(data.args[1])), data);
  HostContext ctx = process_host_context(data, word);
  open_context_store(ctx, data);
  return print_and_close(with_store_reason(tunnel_token_command(data.db, ctx), ctx), data);
}

}  // namespace pellakin::serve
