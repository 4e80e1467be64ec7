#pragma once
// The settings reply of get_settings, kept from one read to the next while the settings
// generation (moved by triggers in every transaction that writes the settings rows or agent ids,
// whichever process writes) stays where it was: a call then only reads that one row.
#include <string>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::db {

// The reply of the settings as `db` sees them now (in its open transaction, if any), with the
// database lock or a read-only connection held by the caller.
Result<std::string> settings_reply_now(sqlite::Database& db);

}  // namespace pellakin::db
