#include "engine/src/remote/devices.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "base/crypto/base64.hpp"
#include "base/crypto/compare.hpp"
#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/remote/audit.hpp"

namespace pellakin::remote {
namespace {

struct PendingCode {
  std::string hash;
  int64_t expires_at = 0;
  int64_t wrong = 0;
};

std::string pending_json(const PendingCode& p) {
  Json v = Json::object();
  v["hash"] = p.hash;
  v["expiresAt"] = p.expires_at;
  v["wrong"] = p.wrong;
  return json::write(v);
}

// Object form (unknown keys skipped) or the array form [hash, expiresAt, wrong].
std::optional<PendingCode> read_pending(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  const Json *hash = nullptr, *expires = nullptr, *wrong = nullptr;
  if (v->is_object()) {
    if (v->contains("hash")) hash = &(*v)["hash"];
    if (v->contains("expiresAt")) expires = &(*v)["expiresAt"];
    if (v->contains("wrong")) wrong = &(*v)["wrong"];
  } else if (v->is_array() && v->size() == 3) {
    hash = &(*v)[0];
    expires = &(*v)[1];
    wrong = &(*v)[2];
  }
  if (!hash || !hash->is_string() || !expires || !expires->is_number_integer() || !wrong ||
      !wrong->is_number_integer() || wrong->get<int64_t>() < 0) {
    return std::nullopt;
  }
  if (expires->is_number_unsigned() && expires->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return PendingCode{hash->get<std::string>(), expires->get<int64_t>(), wrong->get<int64_t>()};
}

std::string error_text(const sqlite::Error& e) { return e.message; }

}  // namespace

std::string clean_pairing_code(std::string_view code) {
  std::string out;
  for (std::size_t pos = 0; pos < code.size();) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(code, pos);
    if (cp == '-' || text::is_unicode_space(cp)) continue;
    out.append(code.substr(start, pos - start));
  }
  return out;
}

std::string clean_device_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size() && count < 64;) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(name, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    kept.append(name.substr(start, pos - start));
    ++count;
  }
  std::string out(text::trim(kept));
  return out.empty() ? "Device" : out;
}

std::string new_device_token() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  std::string b64 = crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return b64;
}

Result<PairingCode> start_pairing(sqlite::Database& db) {
  uint32_t n;
  do {
    random_bytes(&n, sizeof n);
  } while (n > 4'293'999'999u);  // keeps all million codes equally likely
  PairingCode out{fmt::format("{:06}", n % 1'000'000), now_unix_ms() + pairing_valid_ms};
  PendingCode pending{crypto::sha256_hex(out.code), out.expires_at, 0};
  if (auto w = db::put_setting(db, key_pair, pending_json(pending)); !w) return fail(error_text(w.error()));
  return out;
}

std::string pairing_link(std::string_view base, std::string_view code) { return fmt::format("{}/#pair={}", base, code); }

Result<PairOutcome> remote_pair(sqlite::Database& db, std::string_view code, std::string_view device_name) {
  bool matched = false;
  {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(error_text(tx.error()));
    auto stored = db::read_setting(db, key_pair);
    if (!stored) return fail(error_text(stored.error()));
    auto drop_code = [&]() -> Status {
      if (auto d = db.execute("DELETE FROM settings WHERE key = ?1", key_pair); !d) return fail(error_text(d.error()));
      if (auto c = tx->commit(); !c) return fail(error_text(c.error()));
      return {};
    };
    if (*stored) {
      auto pending = read_pending(**stored);
      if (!pending || now_unix_ms() >= pending->expires_at) {
        if (auto d = drop_code(); !d) return std::unexpected(d.error());
      } else if (crypto::constant_time_eq(crypto::sha256_hex(clean_pairing_code(code)), pending->hash)) {
        if (auto d = drop_code(); !d) return std::unexpected(d.error());
        matched = true;
      } else if (pending->wrong + 1 > pairing_max_wrong) {
        if (auto d = drop_code(); !d) return std::unexpected(d.error());
      } else {
        pending->wrong += 1;
        if (auto w = db::put_setting(db, key_pair, pending_json(*pending)); !w) return fail(error_text(w.error()));
        if (auto c = tx->commit(); !c) return fail(error_text(c.error()));
      }
    }
  }
  if (!matched) {
    write_remote_audit(db, "", "/pair", "wrong_code");
    return PairOutcome(WrongCode{});
  }
  Paired paired{uuid_v4(), new_device_token()};
  auto inserted = db.execute("INSERT INTO remote_devices (id, name, token_hash, created_at) VALUES (?1, ?2, ?3, ?4)",
                             paired.device_id, clean_device_name(device_name), crypto::sha256_hex(paired.token),
                             now_unix_ms());
  if (!inserted) return fail(error_text(inserted.error()));
  write_remote_audit(db, paired.device_id, "/pair", "paired");
  return PairOutcome(std::move(paired));
}

std::optional<AuthedDevice> check_device_token(sqlite::Database& db, std::string_view token) {
  if (token.empty() || token.size() > 256) return std::nullopt;
  std::string hash = crypto::sha256_hex(token);
  AuthedDevice device;
  std::string stored_hash;
  std::optional<int64_t> last_seen;
  {
    auto st = db.cached(
        "SELECT id, token_hash, allow_computer, last_seen_at FROM remote_devices "
        "WHERE token_hash = ?1 AND revoked_at IS NULL");
    if (!st || !(*st)->bind(1, hash)) return std::nullopt;
    auto row = (*st)->step();
    if (!row || !*row) return std::nullopt;
    device.id = (*st)->text(0);
    stored_hash = (*st)->text(1);
    device.allow_computer = (*st)->int64(2) != 0;
    last_seen = (*st)->opt_int64(3);
  }
  if (!crypto::constant_time_eq(stored_hash, hash)) return std::nullopt;
  // At most one write a minute per device; a fresh time costs no write statement at all.
  int64_t now = now_unix_ms();
  if (last_seen && *last_seen > now - 60000) {
    device.seen_fresh_until_ms = *last_seen + 60000;
    return device;
  }
  // A read-only connection cannot write it, and a read transaction would roll it back with
  // itself: the caller notes it on the writer once the check's reads have ended.
  if (sqlite3_db_readonly(db.raw(), "main") == 1 ||
      (db.in_transaction() && sqlite3_txn_state(db.raw(), "main") != SQLITE_TXN_WRITE)) {
    device.seen_due = true;
    return device;
  }
  note_device_seen(db, device.id, now);
  device.seen_fresh_until_ms = now + 60000;
  return device;
}

void note_device_seen(sqlite::Database& db, std::string_view device_id, int64_t now_ms) {
  if (auto st = db.cached("UPDATE remote_devices SET last_seen_at = ?2 WHERE id = ?1 AND "
                          "(last_seen_at IS NULL OR last_seen_at <= ?2 - 60000)")) {
    if ((*st)->bind_all(device_id, now_ms)) (void)(*st)->run();
  }
}

bool device_is_active(sqlite::Database& db, std::string_view device_id) {
  auto st = db.cached("SELECT 1 FROM remote_devices WHERE id = ?1 AND revoked_at IS NULL");
  if (!st || !(*st)->bind(1, device_id)) return false;
  auto row = (*st)->step();
  return row && *row;
}

Result<std::vector<DeviceRow>> list_paired_devices(sqlite::Database& db) {
  auto st = db.prepare(
      "SELECT id, name, created_at, last_seen_at, allow_computer FROM remote_devices WHERE revoked_at IS NULL "
      "ORDER BY created_at, id");
  if (!st) return fail(error_text(st.error()));
  std::vector<DeviceRow> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(error_text(row.error()));
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->int64(2), st->opt_int64(3), st->int64(4) != 0});
  }
  return out;
}

Result<int> revoke_paired_device(sqlite::Database& db, std::string_view device_id) {
  auto n = db.execute("UPDATE remote_devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL", device_id,
                      now_unix_ms());
  if (!n) return fail(error_text(n.error()));
  return *n;
}

Result<int> set_paired_device_computer(sqlite::Database& db, std::string_view device_id, bool allow) {
  auto n = db.execute("UPDATE remote_devices SET allow_computer = ?2 WHERE id = ?1 AND revoked_at IS NULL", device_id,
                      allow ? 1 : 0);
  if (!n) return fail(error_text(n.error()));
  return *n;
}

std::string format_device_time(std::optional<int64_t> ms) {
  if (!ms) return "never";
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds(*ms)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<minutes>(t - day)};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

}  // namespace pellakin::remote
