#pragma once
// Pairing of devices with a six-digit code, and the device tokens they present afterwards.
// Codes and tokens are stored only as SHA-256 and compared in constant time. Every operation
// takes the open engine database; its caller holds the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::remote {

inline constexpr std::string_view key_pair = "remote.pair";
inline constexpr int64_t pairing_valid_ms = 600'000;
inline constexpr int64_t pairing_max_wrong = 9;  // the tenth wrong code ends the code

struct AuthedDevice {
  std::string id;
  bool allow_computer = false;
  // Checked on a read-only connection or inside a read transaction with its last-seen time due:
  // the caller notes it.
  bool seen_due = false;
  // Until then (ms since the epoch) a check of this token would not refresh the last-seen time.
  int64_t seen_fresh_until_ms = 0;
};

struct PairingCode {
  std::string code;  // six digits
  int64_t expires_at = 0;
};

struct Paired {
  std::string device_id;
  std::string token;
};
struct WrongCode {};
using PairOutcome = std::variant<Paired, WrongCode>;

struct DeviceRow {
  std::string id;
  std::string name;
  int64_t created_at = 0;
  std::optional<int64_t> last_seen_at;
  bool allow_computer = false;
};

// Makes and stores a new pending code, replacing any earlier one.
Result<PairingCode> start_pairing(sqlite::Database& db);
std::string pairing_link(std::string_view base, std::string_view code);

Result<PairOutcome> remote_pair(sqlite::Database& db, std::string_view code, std::string_view device_name);

// The paired device of `token`; its last-seen time is written at most once a minute (on a
// read-only connection or inside a read transaction it is left to the caller: `seen_due`).
std::optional<AuthedDevice> check_device_token(sqlite::Database& db, std::string_view token);
void note_device_seen(sqlite::Database& db, std::string_view device_id, int64_t now_ms);
bool device_is_active(sqlite::Database& db, std::string_view device_id);

Result<std::vector<DeviceRow>> list_paired_devices(sqlite::Database& db);
// The number of rows changed: 0 when no active device has that id.
Result<int> revoke_paired_device(sqlite::Database& db, std::string_view device_id);
Result<int> set_paired_device_computer(sqlite::Database& db, std::string_view device_id, bool allow);

// "YYYY-MM-DD HH:MM UTC", or "never".
std::string format_device_time(std::optional<int64_t> ms);

// Control characters dropped, the first 64 characters, trimmed; "Device" when nothing is left.
std::string clean_device_name(std::string_view name);
// Every white-space character and "-" dropped.
std::string clean_pairing_code(std::string_view code);
// 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string new_device_token();

}  // namespace pellakin::remote
